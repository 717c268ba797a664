#include "app/frame_trace.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "common/link_state.h"
#include "dial/dial_angle.h"
#include "dial/dial_frame.h"

namespace {

std::FILE* traceFile = nullptr;
LARGE_INTEGER frequency;

// "frame MICROSECONDS ANGLE LAMP CONNECTED": microseconds of QueryPerformanceCounter, which is
// the same clock in every process of the machine, so other programs' times compare with it.
void traceFrame(bool showLamp) {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const long long micros = now.QuadPart * 1000000LL / frequency.QuadPart;
  std::fprintf(traceFile, "frame %lld %ld %d %d\n", micros, static_cast<long>(dialAngle),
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
  QueryPerformanceFrequency(&frequency);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  std::fprintf(traceFile, "start %lld\n", now.QuadPart * 1000000LL / frequency.QuadPart);
  framePresentedHook = traceFrame;
}
