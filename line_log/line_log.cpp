/*
 * Formats each line on its caller's thread, then writes it there or queues it for a writer thread;
 * start() settles which. The queue, the dropped count and writing_ are shared under one lock. The
 * writer lets go of that lock before WriteFile, so a stalled output holds up the writer and not
 * the callers. drain() polls the same state until nothing is left.
 */
#include "line_log/line_log.h"

#include <cstdio>

#include "common/clock.h"

namespace LineLog {

namespace {
constexpr int LineSize = 512;
}

bool Log::openFile(const std::string& path, const Setup& setup) {
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  if (start(file, setup)) return true;
  CloseHandle(file);
  return false;
}

bool Log::openStandardOutput(const Setup& setup) {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return true;
  return start(output, setup);
}

bool Log::start(HANDLE output, const Setup& setup) {
  if (output == INVALID_HANDLE_VALUE || output == nullptr || setup.queueLines == 0) return false;
  output_ = output;
  capacity_ = setup.queueLines;
  droppedNote_ = setup.droppedNote;
  InitializeCriticalSection(&lock_);
  if (setup.disk == Disk::AtOnce && GetFileType(output) == FILE_TYPE_DISK) {
    direct_ = true;
    return true;
  }
  // Several signals before the writer wakes merge into one, so writeQueued() must empty the queue
  // at each wake and not take one line per signal.
  queued_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (queued_ == nullptr) return false;
  writer_ = CreateThread(nullptr, 0, writerThread, this, 0, nullptr);
  return writer_ != nullptr;
}

void Log::line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  lineV(format, args);
  va_end(args);
}

void Log::lineV(const char* format, va_list args) {
  if (!started()) return;
  char text[LineSize];
  int length = std::vsnprintf(text, sizeof text - 1, format, args);
  if (length < 0) return;
  // vsnprintf returns the length it wanted, not what it stored: for a line of 600 characters 510
  // are kept, and the line end takes the terminator's place at index 510.
  if (length > LineSize - 2) length = LineSize - 2;
  text[length++] = '\n';
  EnterCriticalSection(&lock_);
  if (direct_) {
    DWORD written = 0;
    WriteFile(output_, text, static_cast<DWORD>(length), &written, nullptr);
  } else if (lines_.size() >= capacity_) {
    ++dropped_;
  } else {
    // The count goes where the lines went missing.
    if (dropped_ != 0) lines_.push_back(droppedLine());
    // After a dropped note this line can bring the queue to one over capacity_; later lines are
    // then dropped until the writer has got below the bound.
    lines_.emplace_back(text, static_cast<std::size_t>(length));
  }
  LeaveCriticalSection(&lock_);
  if (!direct_) SetEvent(queued_);
}

// The line that stands for the lines dropped since the last one queued; under the lock.
std::string Log::droppedLine() {
  char note[160];
  int length = std::snprintf(note, sizeof note, "(%lu %s)\n", dropped_, droppedNote_);
  if (length < 0) length = 0;
  if (length >= static_cast<int>(sizeof note)) length = static_cast<int>(sizeof note) - 1;
  dropped_ = 0;
  return std::string(note, static_cast<std::size_t>(length));
}

DWORD WINAPI Log::writerThread(void* self) {
  auto* log = static_cast<Log*>(self);
  for (;;) {
    WaitForSingleObject(log->queued_, INFINITE);
    log->writeQueued();
  }
}

// Writes lines until the queue is empty, and the count of lines dropped since the last.
void Log::writeQueued() {
  for (;;) {
    std::string text;
    EnterCriticalSection(&lock_);
    // Cleared only once the previous WriteFile has returned, so drain() can't take an empty queue
    // for a finished one while the last line is still going out.
    writing_ = false;
    if (lines_.empty() && dropped_ == 0) {
      LeaveCriticalSection(&lock_);
      return;
    }
    writing_ = true;
    if (lines_.empty()) {
      // No line is left that could carry the count, so it goes out by itself.
      text = droppedLine();
    } else {
      text.swap(lines_.front());
      lines_.pop_front();
    }
    LeaveCriticalSection(&lock_);
    DWORD written = 0;
    WriteFile(output_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
}

bool Log::drain(DWORD ms) {
  if (writer_ == nullptr) return true;
  const std::int64_t until = clockMs() + ms;
  for (;;) {
    EnterCriticalSection(&lock_);
    const bool empty = lines_.empty() && dropped_ == 0 && !writing_;
    LeaveCriticalSection(&lock_);
    if (empty) return true;
    // Asked after the check for empty, so drain(0) still gives true when nothing is queued.
    if (clockMs() >= until) return false;
    Sleep(5);
  }
}

}  // namespace LineLog
