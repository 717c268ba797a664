// The line logger: its callers never wait on a console or a pipe, what such an output can't take
// in time is dropped and counted where it went missing, and a file on disk is written by the
// callers or by the log's thread as its owner chose.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "line_log/line_log.h"
#include "import_patch.h"
#include "read_file/read_file.h"

namespace {

using LineLog::Disk;
using LineLog::Log;

LineLog::Setup queueOf(std::size_t lines, Disk disk = Disk::AtOnce) { return {lines, disk}; }

// How long the tests wait for lines to be queued, written or read: work of well under a second
// here, and over 25 times as long in the 32-bit guest, emulated and at a lower priority beside a
// busy machine. Only a caller or a writer that is stuck comes near it.
constexpr DWORD Patience = 120000;

struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  Pipe() { CreatePipe(&read, &write, nullptr, 4096); }
  ~Pipe() {
    if (read != nullptr) CloseHandle(read);
    if (write != nullptr) CloseHandle(write);
  }
};

// Reads a pipe until it ends, on a thread of its own.
struct Reader {
  HANDLE pipe;
  std::string text;
  HANDLE thread = nullptr;

  explicit Reader(HANDLE from) : pipe(from) {
    thread = CreateThread(nullptr, 0, run, this, 0, nullptr);
  }
  static DWORD WINAPI run(void* self) {
    auto* reader = static_cast<Reader*>(self);
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(reader->pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) reader->text.append(buffer, got);
    return 0;
  }
  void join() {
    WaitForSingleObject(thread, Patience);
    CloseHandle(thread);
  }
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  EXPECT_EQ(at, text.size()) << "a line without its end";
  return lines;
}

// Queues `count` lines "line N" (padded to about 300 bytes) on a thread of its own, so that a
// caller that waited on the output shows as a thread that does not finish.
class Queueing {
 public:
  Queueing(Log& output, int count) : output_(output), count_(count) {
    thread_ = CreateThread(nullptr, 0, run, this, 0, nullptr);
  }
  ~Queueing() { finishedWithin(INFINITE); }
  bool finishedWithin(DWORD ms) {
    if (thread_ == nullptr) return true;
    if (WaitForSingleObject(thread_, ms) != WAIT_OBJECT_0) return false;
    CloseHandle(thread_);
    thread_ = nullptr;
    return true;
  }

 private:
  static DWORD WINAPI run(void* self) {
    auto* queueing = static_cast<Queueing*>(self);
    const std::string padding(290, '.');
    for (int i = 1; i <= queueing->count_; ++i) queueing->output_.line("line %d %s", i, padding.c_str());
    return 0;
  }
  Log& output_;
  int count_;
  HANDLE thread_ = nullptr;
};

TEST(LineLog, WritesEveryLineInOrderWhileTheOutputKeepsUp) {
  Pipe pipe;
  Reader reader(pipe.read);
  Log output;
  ASSERT_TRUE(output.start(pipe.write, queueOf(10000)));
  ASSERT_TRUE(Queueing(output, 2000).finishedWithin(Patience));
  ASSERT_TRUE(output.drain(Patience));
  CloseHandle(pipe.write);
  pipe.write = nullptr;
  reader.join();
  const std::vector<std::string> lines = linesOf(reader.text);
  ASSERT_EQ(lines.size(), 2000u);
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(lines[i].rfind("line " + std::to_string(i + 1) + " ", 0), 0u) << lines[i];
}

// A file on disk takes each line at once: whoever reads it sees a line once its caller is on.
TEST(LineLog, AFileOnDiskHoldsEachLineOnceItsCallerGoesOn) {
  char folder[MAX_PATH];
  GetTempPathA(sizeof folder, folder);
  const std::string path = std::string(folder) + "line-output-" + std::to_string(GetCurrentProcessId()) + ".log";
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  Log output;
  ASSERT_TRUE(output.start(file, queueOf(10)));
  for (int i = 1; i <= 1000; ++i) {
    output.line("line %d", i);
    if (i % 250 != 0) continue;
    HANDLE reading = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reading, INVALID_HANDLE_VALUE);
    std::string text(64 * 1024, '\0');
    DWORD got = 0;
    ReadFile(reading, &text[0], static_cast<DWORD>(text.size()), &got, nullptr);
    CloseHandle(reading);
    text.resize(got);
    const std::vector<std::string> lines = linesOf(text);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(i)) << "none dropped, none waiting";
    EXPECT_EQ(lines.back(), "line " + std::to_string(i));
  }
  EXPECT_TRUE(output.drain(0));
  CloseHandle(file);
  DeleteFileA(path.c_str());
}

// Counts the writes to one handle by the thread that watches it and by the others.
struct WriteCount {
  std::atomic<HANDLE> handle{nullptr};
  std::atomic<DWORD> caller{0};
  std::atomic<int> byCaller{0};
  std::atomic<int> byOthers{0};
  ImportPatch* patch = nullptr;
};
WriteCount writes;

BOOL WINAPI countedWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
  if (file == writes.handle.load()) {
    (GetCurrentThreadId() == writes.caller.load() ? writes.byCaller : writes.byOthers).fetch_add(1);
  }
  return reinterpret_cast<decltype(&WriteFile)>(writes.patch->original())(file, data, size, written, overlapped);
}

// A file on disk is written by the callers when it takes its lines at once (the stand-in's
// log), by the log's own thread alone when its owner queues them (mirror.exe's log, whose callers
// are its network loop); either way it ends with every line in order.
TEST(LineLog, AFileOnDiskIsWrittenByWhomItsOwnerChose) {
  struct Case {
    Disk disk;
    bool byCallers;
  };
  char folder[MAX_PATH];
  GetTempPathA(sizeof folder, folder);
  for (const Case& c : {Case{Disk::AtOnce, true}, Case{Disk::Queued, false}}) {
    SCOPED_TRACE(c.byCallers ? "at once" : "queued");
    const std::string path = std::string(folder) + "line-log-writer-" + std::to_string(GetCurrentProcessId()) + ".log";
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ImportPatch patch("KERNEL32.dll", "WriteFile", reinterpret_cast<void*>(countedWriteFile));
    ASSERT_TRUE(patch.installed());
    writes.patch = &patch;
    writes.handle = file;
    writes.caller = GetCurrentThreadId();
    writes.byCaller = 0;
    writes.byOthers = 0;
    {
      Log* output = new Log;  // left: its writer thread lives on
      ASSERT_TRUE(output->start(file, queueOf(10000, c.disk)));
      for (int i = 1; i <= 1000; ++i) output->line("line %d", i);
      ASSERT_TRUE(output->drain(Patience));
    }
    writes.handle = nullptr;
    EXPECT_EQ(writes.byCaller.load(), c.byCallers ? 1000 : 0);
    EXPECT_EQ(writes.byOthers.load(), c.byCallers ? 0 : 1000);
    CloseHandle(file);
    const std::optional<std::string> text = readWholeFile(path);
    ASSERT_TRUE(text.has_value());
    const std::vector<std::string> lines = linesOf(*text);
    ASSERT_EQ(lines.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(lines[i], "line " + std::to_string(i + 1));
    DeleteFileA(path.c_str());
  }
}

// Nobody reads the pipe: the callers go on at once, the queue keeps what it can, the rest is
// counted; once the pipe is read, the lines come out in order with each count where its lines
// went missing, and every line is written or counted.
TEST(LineLog, AnOutputThatHoldsBackDropsAndCountsWithoutHoldingTheCallers) {
  Pipe pipe;
  Log output;
  constexpr int Lines = 5000;
  ASSERT_TRUE(output.start(pipe.write, queueOf(100)));
  Queueing queueing(output, Lines);
  // A caller held by the pipe would not finish while nobody reads it, however long it is given.
  const bool callersWentOn = queueing.finishedWithin(Patience);
  EXPECT_FALSE(output.drain(200)) << "the pipe took every line unread";

  Reader reader(pipe.read);  // from here on the pipe is read, which frees a caller held by it
  ASSERT_TRUE(queueing.finishedWithin(Patience));
  ASSERT_TRUE(callersWentOn) << "a caller waited on a pipe nobody reads";
  ASSERT_TRUE(output.drain(Patience));
  output.line("the last line");
  ASSERT_TRUE(output.drain(Patience));
  CloseHandle(pipe.write);
  pipe.write = nullptr;
  reader.join();

  const std::vector<std::string> lines = linesOf(reader.text);
  int next = 1;  // the number the next line must carry
  int written = 0;
  int counted = 0;
  int notes = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    int number = 0;
    unsigned long dropped = 0;
    if (std::sscanf(lines[i].c_str(), "(%lu lines dropped: the output fell behind)", &dropped) == 1) {
      ASSERT_GT(dropped, 0u);
      next += static_cast<int>(dropped);
      counted += static_cast<int>(dropped);
      ++notes;
      continue;
    }
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "line %d", &number), 1) << lines[i];
    ASSERT_EQ(number, next) << "line " << i << " after " << notes << " counts";
    ++next;
    ++written;
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "the last line");
  EXPECT_EQ(written + counted, Lines);
  EXPECT_GE(notes, 1);
  EXPECT_GE(written, 100);
}

}  // namespace
