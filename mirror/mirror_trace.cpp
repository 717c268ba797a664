/*
 * Appends timestamped lines to a trace file that start opens; until then, or if it can't be
 * opened, the calls write nothing.
 */
#include "mirror/mirror_trace.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "common/clock.h"

namespace MirrorTrace {
namespace {

HANDLE file = INVALID_HANDLE_VALUE;

void write(const char* line, int length) {
  // A negative length is how snprintf reports a failure.
  if (file == INVALID_HANDLE_VALUE || length <= 0) return;
  DWORD written = 0;
  // Appended whole by one call, from whichever thread: the process may be ended at any time.
  WriteFile(file, line, static_cast<DWORD>(length), &written, nullptr);
}

}  // namespace

void start() {
  const char* path = std::getenv("VEK_MIRROR_TRACE");
  if (!path || !*path) return;
  // An earlier trace is emptied here; append access then puts each write at the file's end. On
  // failure the handle is INVALID_HANDLE_VALUE, which keeps tracing off.
  file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

long long now() { return static_cast<long long>(clockMicros()); }

void event(const char* name) {
  char line[64];
  write(line, std::snprintf(line, sizeof line, "%s %lld\n", name, now()));
}

void change(long long begin, long long end) {
  char line[64];
  write(line, std::snprintf(line, sizeof line, "change %lld %lld\n", begin, end));
}

}  // namespace MirrorTrace
