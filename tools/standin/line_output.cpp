/*
 * Formats each line into a fixed buffer and sends it by one of two routes, chosen once in start.
 * For a disk file the caller writes under the lock, so lines stay whole and in order. For other
 * outputs the caller queues the line and sets an event, and the writer thread takes lines off one
 * at a time, writing outside the lock so that a stalled output doesn't block callers.
 */
#include "tools/standin/line_output.h"

#include <cstdio>

#include "common/clock.h"

namespace StandIn {

namespace {
constexpr int LineSize = 512;
}

bool LineOutput::start(HANDLE output, std::size_t capacity) {
  if (output == INVALID_HANDLE_VALUE || output == nullptr || capacity == 0) return false;
  output_ = output;
  capacity_ = capacity;
  InitializeCriticalSection(&lock_);
  if (GetFileType(output) == FILE_TYPE_DISK) {
    direct_ = true;
    return true;
  }
  queued_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (queued_ == nullptr) return false;
  writer_ = CreateThread(nullptr, 0, writerThread, this, 0, nullptr);
  return writer_ != nullptr;
}

void LineOutput::line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  lineV(format, args);
  va_end(args);
}

void LineOutput::lineV(const char* format, va_list args) {
  if (!started()) return;
  char text[LineSize];
  int length = std::vsnprintf(text, sizeof text - 1, format, args);
  if (length < 0) return;
  // vsnprintf returns the length the whole text needs, not what it stored. At most 510 characters
  // fit, so a 600-character line is cut to 510 and its line end replaces the NUL at index 510.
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
    if (dropped_ != 0) lines_.push_back(droppedNote());
    lines_.emplace_back(text, static_cast<std::size_t>(length));
  }
  LeaveCriticalSection(&lock_);
  if (!direct_) SetEvent(queued_);
}

// The line that stands for the lines dropped since the last one queued; under the lock.
std::string LineOutput::droppedNote() {
  char note[96];
  const int length = std::snprintf(note, sizeof note, "(%lu lines dropped: the output fell behind)\n", dropped_);
  dropped_ = 0;
  return std::string(note, static_cast<std::size_t>(length));
}

DWORD WINAPI LineOutput::writerThread(void* self) {
  auto* output = static_cast<LineOutput*>(self);
  for (;;) {
    // Several signals may merge into one wake, which is enough because writeQueued goes on until
    // nothing is left.
    WaitForSingleObject(output->queued_, INFINITE);
    output->writeQueued();
  }
}

// Writes lines until the queue is empty, and the count of lines dropped since the last.
void LineOutput::writeQueued() {
  for (;;) {
    std::string text;
    EnterCriticalSection(&lock_);
    // Cleared only once the previous WriteFile has returned, so drain can't mistake an emptied
    // queue for a finished write.
    writing_ = false;
    if (lines_.empty() && dropped_ == 0) {
      LeaveCriticalSection(&lock_);
      return;
    }
    writing_ = true;
    if (lines_.empty()) {
      text = droppedNote();
    } else {
      text.swap(lines_.front());
      lines_.pop_front();
    }
    LeaveCriticalSection(&lock_);
    DWORD written = 0;
    WriteFile(output_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
}

bool LineOutput::drain(DWORD ms) {
  if (writer_ == nullptr) return true;
  const std::int64_t until = clockMs() + ms;
  for (;;) {
    EnterCriticalSection(&lock_);
    const bool empty = lines_.empty() && dropped_ == 0 && !writing_;
    LeaveCriticalSection(&lock_);
    if (empty) return true;
    if (clockMs() >= until) return false;
    Sleep(5);
  }
}

}  // namespace StandIn
