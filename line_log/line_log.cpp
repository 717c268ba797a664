#include "line_log/line_log.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace LineLog {
namespace {

constexpr unsigned QueueLines = 256;
constexpr unsigned LineSize = 512;

struct Log {
  HANDLE output = INVALID_HANDLE_VALUE;
  CRITICAL_SECTION lock;
  HANDLE queued = nullptr;  // auto-reset: set when a line is queued
  HANDLE writer = nullptr;
  char lines[QueueLines][LineSize];
  unsigned lengths[QueueLines];
  unsigned first = 0;  // the oldest queued line
  unsigned count = 0;
  unsigned dropped = 0;
  bool writing = false;  // the writer has taken a line that is not written yet
};

Log log;

void write(const char* text, unsigned length) {
  DWORD written = 0;
  WriteFile(log.output, text, length, &written, nullptr);
}

// Writes queued lines until the queue is empty; returns with the lock free.
void drain() {
  char text[LineSize];
  for (;;) {
    EnterCriticalSection(&log.lock);
    log.writing = false;
    if (log.count == 0 && log.dropped == 0) {
      LeaveCriticalSection(&log.lock);
      return;
    }
    log.writing = true;
    unsigned length = 0;
    if (log.count != 0) {
      length = log.lengths[log.first];
      std::memcpy(text, log.lines[log.first], length);
      log.first = (log.first + 1) % QueueLines;
      --log.count;
    } else {
      length = static_cast<unsigned>(std::snprintf(text, sizeof text, "(%u log lines dropped: the log fell behind)\n",
                                                   log.dropped));
      log.dropped = 0;
    }
    LeaveCriticalSection(&log.lock);
    write(text, length);
  }
}

DWORD WINAPI writerThread(void*) {
  for (;;) {
    WaitForSingleObject(log.queued, INFINITE);
    drain();
  }
}

}  // namespace

bool open(const std::string& path, Writes writes) {
  InitializeCriticalSection(&log.lock);
  if (path.empty()) {
    log.output = GetStdHandle(STD_OUTPUT_HANDLE);
  } else {
    // Shared for reading and writing, so the log can be read while the program runs.
    log.output = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log.output == INVALID_HANDLE_VALUE) return false;
  }
  if (writes == Writes::AtOnce) return true;
  log.queued = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (log.queued != nullptr) log.writer = CreateThread(nullptr, 0, writerThread, nullptr, 0, nullptr);
  // Without a writer thread, lines are written by their callers.
  return true;
}

void line(const char* format, ...) {
  char text[LineSize];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(text, sizeof text - 1, format, args);
  va_end(args);
  if (length < 0) return;
  if (length > static_cast<int>(sizeof text) - 2) length = static_cast<int>(sizeof text) - 2;
  text[length++] = '\n';
  if (log.writer == nullptr) {
    write(text, static_cast<unsigned>(length));
    return;
  }
  EnterCriticalSection(&log.lock);
  if (log.count == QueueLines) {
    ++log.dropped;
  } else {
    const unsigned at = (log.first + log.count) % QueueLines;
    std::memcpy(log.lines[at], text, static_cast<std::size_t>(length));
    log.lengths[at] = static_cast<unsigned>(length);
    ++log.count;
  }
  LeaveCriticalSection(&log.lock);
  SetEvent(log.queued);
}

void close() {
  if (log.writer == nullptr) return;
  for (int i = 0; i < 100; ++i) {
    EnterCriticalSection(&log.lock);
    const bool empty = log.count == 0 && log.dropped == 0 && !log.writing;
    LeaveCriticalSection(&log.lock);
    if (empty) break;
    Sleep(10);
  }
}

}  // namespace LineLog
