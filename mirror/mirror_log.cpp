#include "mirror/mirror_log.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>

namespace MirrorLog {
namespace {

HANDLE output = INVALID_HANDLE_VALUE;
CRITICAL_SECTION lock;

}  // namespace

bool open(const std::string& path) {
  InitializeCriticalSection(&lock);
  if (path.empty()) {
    output = GetStdHandle(STD_OUTPUT_HANDLE);
    return true;
  }
  // Shared for reading and writing, so the log can be read while the program runs.
  output = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return output != INVALID_HANDLE_VALUE;
}

void line(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(text, sizeof text - 1, format, args);
  va_end(args);
  if (length < 0) return;
  if (length > static_cast<int>(sizeof text) - 2) length = static_cast<int>(sizeof text) - 2;
  text[length++] = '\n';
  EnterCriticalSection(&lock);
  DWORD written = 0;
  WriteFile(output, text, static_cast<DWORD>(length), &written, nullptr);
  LeaveCriticalSection(&lock);
}

}  // namespace MirrorLog
