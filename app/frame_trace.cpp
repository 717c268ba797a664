#include "app/frame_trace.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "common/clock.h"
#include "common/link_state.h"
#include "dial/dial_angle.h"
#include "dial/dial_frame.h"

namespace {

std::FILE* traceFile = nullptr;

// The machine's one clock (common/clock.h), so other programs' times compare with these.
long long nowMicros() { return static_cast<long long>(clockMicros()); }

// "frame MICROSECONDS ANGLE LAMP CONNECTED"
void traceFrame(bool showLamp) {
  std::fprintf(traceFile, "frame %lld %ld %d %d\n", nowMicros(), static_cast<long>(dialAngle),
               showLamp ? 1 : 0, takeLinkSnapshot().connected ? 1 : 0);
}

}  // namespace

void startFrameTrace() {
  const char* path = std::getenv("VEK_FRAME_TRACE");
  if (!path || !*path) return;
  traceFile = std::fopen(path, "w");
  if (!traceFile) return;
  // Whole lines reach the file promptly without a write per frame.
  std::setvbuf(traceFile, nullptr, _IOLBF, 1 << 16);
  std::fprintf(traceFile, "start %lld\n", nowMicros());
  framePresentedHook = traceFrame;
}

void traceCycle(bool connected) {
  if (traceFile) std::fprintf(traceFile, "cycle %lld %d\n", nowMicros(), connected ? 1 : 0);
}

void traceSave() {
  if (traceFile) std::fprintf(traceFile, "save %lld\n", nowMicros());
}

void stopFrameTrace() {
  if (!traceFile) return;
  framePresentedHook = nullptr;
  std::fclose(traceFile);
  traceFile = nullptr;
}
