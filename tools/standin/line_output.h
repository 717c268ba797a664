// The stand-in's output. A console whose window has a selection in it, or a pipe that nobody
// reads, stops writes for as long as it likes, and the window procedure, which serves the
// exchanges, must never wait on it: lines for such an output are queued by their callers and
// written by a thread of the output's own. The queue is bounded: lines that find it full are
// dropped and counted, and the count is written where they went missing. A file on disk takes a
// line at once, so its lines are written by their callers: whoever reads the file (a test) sees
// an exchange's lines as soon as the exchange is answered.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <cstddef>
#include <deque>
#include <string>

namespace StandIn {

class LineOutput {
 public:
  LineOutput() = default;
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  // Writes to `output` (the console, a pipe, a file) from now on, keeping at most `capacity`
  // lines queued for an output that is not a file on disk. False when its writer thread can't
  // be started; nothing is written then.
  bool start(HANDLE output, std::size_t capacity);

  // Queues one line (a line end is added); from any thread, never waiting on the output. Does
  // nothing before start.
  void line(const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
  void lineV(const char* format, va_list args);

  // Waits up to `ms` milliseconds for every queued line to be written; false when the output
  // held them back that long (the rest are left: the process may end without them).
  bool drain(DWORD ms);

  bool started() const { return direct_ || writer_ != nullptr; }

 private:
  static DWORD WINAPI writerThread(void* self);
  void writeQueued();
  std::string droppedNote();

  HANDLE output_ = INVALID_HANDLE_VALUE;
  std::size_t capacity_ = 0;
  CRITICAL_SECTION lock_{};
  HANDLE queued_ = nullptr;   // auto-reset: set when a line is queued
  HANDLE writer_ = nullptr;
  std::deque<std::string> lines_;
  unsigned long dropped_ = 0;
  bool writing_ = false;      // the writer holds a line it has not written yet
  bool direct_ = false;       // a file on disk: written by the callers
};

}  // namespace StandIn
