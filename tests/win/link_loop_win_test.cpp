// Under Wine: the link's loop that mirror.exe's source reads through, against the real simulator
// stand-in in its own process. The loop runs on a thread of the test's own; its listener records
// what it was told.
#include <gtest/gtest.h>

#include <windows.h>

#include <mmsystem.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simlink/data_items.h"
#include "simlink/link_loop.h"
#include "block_atoms.h"
#include "import_patch.h"
#include "standin_process.h"

namespace {

const bool staleAtomsForgotten = (forgetStaleBlockAtomsBeforeTheTests(), true);

struct Event {
  enum Kind { OpenFailed, Opened, Exchanged, Lost } kind;
  SimLinkResult result = SimLinkResult::Ok;
  std::size_t answered = 0;
  double speed1 = 0.0;
  double speed2 = 0.0;
  DWORD tick = 0;
};

class Recorder : public LinkLoop::Listener {
 public:
  void openFailed(SimLinkResult result) override { add({Event::OpenFailed, result}); }
  void opened() override { add({Event::Opened}); }
  void exchanged(const std::vector<std::vector<std::uint8_t>>& values, std::int64_t beganUs,
                 std::int64_t endedUs) override {
    Event event{Event::Exchanged};
    std::memcpy(&event.speed1, values[0].data(), sizeof(double));
    std::memcpy(&event.speed2, values[1].data(), sizeof(double));
    if (endedUs < beganUs) backwards = true;
    add(event);
  }
  void lost(SimLinkResult result, std::size_t answered) override {
    Event event{Event::Lost, result};
    event.answered = answered;
    add(event);
  }
  bool stopping() override { return stop.load(); }

  std::vector<Event> events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }
  std::size_t count(Event::Kind kind) {
    std::size_t n = 0;
    for (const Event& event : events()) n += event.kind == kind ? 1 : 0;
    return n;
  }
  bool waitFor(Event::Kind kind, std::size_t atLeast, DWORD timeoutMs) {
    const DWORD started = GetTickCount();
    while (count(kind) < atLeast) {
      if (GetTickCount() - started > timeoutMs) return false;
      Sleep(5);
    }
    return true;
  }

  std::atomic<bool> stop{false};
  std::atomic<bool> backwards{false};

 private:
  void add(Event event) {
    event.tick = GetTickCount();
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(event);
  }
  std::mutex lock_;
  std::vector<Event> events_;
};

// The thread the loop runs on, once it has begun.
std::atomic<DWORD> loopThread{0};

// Runs the loop on its own thread for the life of the object; stopped and joined at the end.
class RunningLoop {
 public:
  explicit RunningLoop(Recorder& recorder)
      : recorder_(recorder),
        thread_([this] {
          loopThread = GetCurrentThreadId();
          LinkLoop::run({{Engine1SpeedOffset, SpeedSize}, {Engine2SpeedOffset, SpeedSize}}, recorder_);
        }) {}
  ~RunningLoop() {
    recorder_.stop = true;
    thread_.join();
  }

 private:
  Recorder& recorder_;
  std::thread thread_;
};

TEST(LinkLoop, ReadsTheItemsOneExchangeAfterAnother) {
  StandInProcess server({"--speed1", "2100.5", "--speed2", "2087.25"});
  ASSERT_TRUE(server.ready());
  Recorder recorder;
  {
    RunningLoop loop(recorder);
    ASSERT_TRUE(recorder.waitFor(Event::Exchanged, 50, 10000));
  }
  const std::vector<Event> events = recorder.events();
  EXPECT_EQ(events.front().kind, Event::Opened);
  EXPECT_EQ(recorder.count(Event::Opened), 1u);
  EXPECT_EQ(recorder.count(Event::Lost), 0u);
  for (const Event& event : events) {
    if (event.kind != Event::Exchanged) continue;
    EXPECT_EQ(event.speed1, 2100.5);
    EXPECT_EQ(event.speed2, 2087.25);
  }
  EXPECT_FALSE(recorder.backwards.load());
}

// An exchange whose answer the server cut short after the first item is a failed one: nothing of
// it is passed on (the second speed would be the last exchange's), the link is closed, and it
// opens again a second after the last open began.
TEST(LinkLoop, AShortAnswerIsAFailedExchange) {
  StandInProcess server({"--speed1", "2100", "--speed2", "2130", "--faults-after", "4", "--faults-for", "1",
                         "--corrupt", "2:7", "--fault-speed1", "1111", "--fault-speed2", "2222"});
  ASSERT_TRUE(server.ready());
  Recorder recorder;
  // Before the loop starts, so before its first open begins: however long that open takes (a
  // slow machine's handshake), the second may not begin until a second after the first began.
  const DWORD loopStarted = GetTickCount();
  {
    RunningLoop loop(recorder);
    ASSERT_TRUE(recorder.waitFor(Event::Opened, 2, 10000)) << "the link never opened again";
    ASSERT_TRUE(recorder.waitFor(Event::Exchanged, 5, 10000));
  }
  ASSERT_EQ(server.linesOf("corrupt", 5).size(), 1u) << "exchange 5 was not the cut one";
  const std::vector<Event> events = recorder.events();
  DWORD lostAt = 0;
  DWORD openedAt = 0;
  for (const Event& event : events) {
    if (event.kind == Event::Exchanged) {
      EXPECT_EQ(event.speed1, 2100.0) << "a value of the cut exchange was passed on";
      EXPECT_EQ(event.speed2, 2130.0);
    }
    if (event.kind == Event::Lost) {
      EXPECT_EQ(event.result, SimLinkResult::Ok);
      EXPECT_EQ(event.answered, 1u);
      lostAt = event.tick;
    }
    if (event.kind == Event::Opened && lostAt != 0 && openedAt == 0) openedAt = event.tick;
  }
  EXPECT_EQ(recorder.count(Event::Lost), 1u);
  ASSERT_NE(lostAt, 0u);
  // The second open waits for the second that began with the first.
  EXPECT_GE(openedAt - loopStarted, 900u);
}

TEST(LinkLoop, TriesToOpenOnceASecondWhileThereIsNoServer) {
  Recorder recorder;
  {
    RunningLoop loop(recorder);
    Sleep(2500);
  }
  const std::size_t attempts = recorder.count(Event::OpenFailed);
  EXPECT_GE(attempts, 2u);
  EXPECT_LE(attempts, 4u);
  for (const Event& event : recorder.events()) {
    EXPECT_EQ(event.kind, Event::OpenFailed);
    EXPECT_EQ(event.result, SimLinkResult::NoServerWindow);
  }
}

// The loop thread's timer resolution and pauses, seen through this program's imports.
struct TimerWatch {
  void* begin = nullptr;  // the functions the patched slots held
  void* end = nullptr;
  void* sleep = nullptr;
  int raised = 0;  // the loop thread's periods of 1 ms begun and not ended; that thread's alone
  std::atomic<int> begun{0};
  std::atomic<int> ended{0};
  std::atomic<int> pausesRaised{0};
  std::atomic<int> pausesPlain{0};
};
TimerWatch timer;

bool onLoopThread() { return GetCurrentThreadId() == loopThread.load(); }

MMRESULT WINAPI watchedBeginPeriod(UINT period) {
  if (onLoopThread() && period == 1) {
    ++timer.raised;
    timer.begun.fetch_add(1);
  }
  return reinterpret_cast<decltype(&timeBeginPeriod)>(timer.begin)(period);
}

MMRESULT WINAPI watchedEndPeriod(UINT period) {
  if (onLoopThread() && period == 1) {
    --timer.raised;
    timer.ended.fetch_add(1);
  }
  return reinterpret_cast<decltype(&timeEndPeriod)>(timer.end)(period);
}

// The loop's pauses are its sleeps under 100 ms: the link's own waits within an open or an
// exchange (100 ms) are plain ones, and a sleep of 0 is a lock's yield (the threads runtime's).
void WINAPI watchedSleep(DWORD ms) {
  if (onLoopThread() && ms > 0 && ms < 100) (timer.raised > 0 ? timer.pausesRaised : timer.pausesPlain).fetch_add(1);
  reinterpret_cast<decltype(&Sleep)>(timer.sleep)(ms);
}

// The pause after each exchange and the ones while a down link waits for its next open are slept
// with the system timer at 1 ms (on Windows a default tick is about 15.6 ms: a 1 ms pause would
// last that long), and the loop leaves the timer as it found it.
TEST(LinkLoop, PausesWithTheTimerAt1MsAndLeavesItAsItFoundIt) {
  for (const bool serving : {true, false}) {
    SCOPED_TRACE(serving ? "exchanging" : "no server");
    std::unique_ptr<StandInProcess> server;
    if (serving) {
      server = std::make_unique<StandInProcess>(std::vector<std::string>{"--speed1", "2100", "--speed2", "2130"});
      ASSERT_TRUE(server->ready());
    }
    ImportPatch begin("WINMM.dll", "timeBeginPeriod", reinterpret_cast<void*>(watchedBeginPeriod));
    ImportPatch end("WINMM.dll", "timeEndPeriod", reinterpret_cast<void*>(watchedEndPeriod));
    ImportPatch sleep("KERNEL32.dll", "Sleep", reinterpret_cast<void*>(watchedSleep));
    ASSERT_TRUE(begin.installed() && end.installed() && sleep.installed());
    timer.begin = begin.original();
    timer.end = end.original();
    timer.sleep = sleep.original();
    timer.raised = 0;
    timer.begun = timer.ended = timer.pausesRaised = timer.pausesPlain = 0;
    loopThread = 0;
    Recorder recorder;
    {
      RunningLoop loop(recorder);
      // Generous: the 32-bit guest, emulated and at a lower priority, may be many times slower.
      if (serving) {
        ASSERT_TRUE(recorder.waitFor(Event::Exchanged, 50, 60000));
      } else {
        ASSERT_TRUE(recorder.waitFor(Event::OpenFailed, 2, 60000));
      }
    }
    EXPECT_EQ(timer.pausesPlain.load(), 0) << "pauses slept at the default timer";
    EXPECT_GE(timer.pausesRaised.load(), serving ? 49 : 10);
    EXPECT_GT(timer.begun.load(), 0);
    EXPECT_EQ(timer.begun.load(), timer.ended.load()) << "the loop left the timer raised";
  }
}

}  // namespace
