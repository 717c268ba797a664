// The one line logger of the programs here (mirror.exe's log, the stand-in's report and notes):
// one line per event, from any thread, to a file made anew, standard output or any handle.
// A console whose window has a selection in it, or a pipe that nobody reads, stops writes for as
// long as it likes, and no caller may wait on it (the stand-in's window procedure serves the
// exchanges, mirror.exe's loop the network): lines for such an output are queued by their callers
// and written by a thread of the log's own. The queue is bounded: lines that find it full are
// dropped and counted, and the count is written where they went missing. A file on disk is
// written either way, as its owner chooses: at once by the callers (whoever reads the file sees a
// line as soon as its caller goes on) or through the queue. Windows only.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <cstddef>
#include <deque>
#include <string>

namespace LineLog {

// How a file on disk takes its lines; a console or a pipe is always written through the queue.
enum class Disk { AtOnce, Queued };

struct Setup {
  std::size_t queueLines = 0;  // lines that may wait for the output at the most
  Disk disk = Disk::AtOnce;
  // What follows the count in the line that stands for dropped lines, as in
  // "(12 lines dropped: the output fell behind)".
  const char* droppedNote = "lines dropped: the output fell behind";
};

class Log {
 public:
  Log() = default;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Lines to the file at `path`, made anew and shared for reading and writing, so that it can be
  // read while the program runs. False when it can't be made or its writer can't be started.
  bool openFile(const std::string& path, const Setup& setup);
  // Lines to standard output. A process started without one writes nothing and gets true; false
  // only when the writer can't be started.
  bool openStandardOutput(const Setup& setup);
  // Lines to `output` (a console, a pipe, a file). False when its writer thread can't be
  // started; nothing is written then.
  bool start(HANDLE output, const Setup& setup);

  // One line (a line end is added, the whole cut at 510 bytes); from any thread, never waiting on
  // a console or a pipe. Does nothing before a start.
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
  std::string droppedLine();

  HANDLE output_ = INVALID_HANDLE_VALUE;
  std::size_t capacity_ = 0;
  const char* droppedNote_ = "";
  CRITICAL_SECTION lock_{};
  HANDLE queued_ = nullptr;  // auto-reset: set when a line is queued
  HANDLE writer_ = nullptr;
  std::deque<std::string> lines_;
  unsigned long dropped_ = 0;
  bool writing_ = false;  // the writer holds a line it has not written yet
  bool direct_ = false;   // written by the callers
};

}  // namespace LineLog
