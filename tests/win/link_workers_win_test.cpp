// Under Wine: the real link workers against the real simulator stand-in in its own process. The
// test thread plays the gauge's main thread: a cycle every ~20 ms takes a snapshot and starts or
// stops the PollWorker by it, and the link is watched only through snapshots and the workers'
// counters.
//
// The workers are process-wide, with one ConnectionWorker for the whole run: it is started once,
// and every test begins and ends with the link down and no PollWorker running, so the tests also
// run one after another in one process (ctest runs each in a process of its own).
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/link_lock.h"
#include "common/link_state.h"
#include "simlink/link_workers.h"
#include "block_atoms.h"
#include "standin_process.h"

namespace {

using Clock = std::chrono::steady_clock;

long long millisecondsSince(Clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
}

long long microsecondsSince(Clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
}

const char* name(SimLinkResult result) { return simLinkResultName(result); }

bool failedExchangeCode(SimLinkResult result) {
  return result == SimLinkResult::NoReply || result == SimLinkResult::SendFailed;
}

const bool staleAtomsForgotten = (forgetStaleBlockAtomsBeforeTheTests(), true);

// After the last test the program ends as the gauge does: the link is closed, or a worker stuck
// in an exchange has its block's atom deleted from under it, so no atom of this process's
// outlives it (a later process of the same id would find it under its own block names).
class ShutDownTheWorkersAtTheEnd : public ::testing::Environment {
 public:
  void TearDown() override { shutDownLinkWorkers(250); }
};
const auto* const workersShutDown = ::testing::AddGlobalTestEnvironment(new ShutDownTheWorkersAtTheEnd);

void startWorkersOnce() {
  static bool started = false;
  if (started) return;
  started = true;
  createLinkLock();
  startConnectionWorker();
}

using Condition = std::function<bool(const LinkSnapshot&, const LinkWorkerCounts&)>;

bool linkUp(const LinkSnapshot& link, const LinkWorkerCounts&) { return link.connected; }
bool linkDown(const LinkSnapshot& link, const LinkWorkerCounts&) { return !link.connected; }
bool linkDownAndNoPollWorker(const LinkSnapshot& link, const LinkWorkerCounts& counts) {
  return !link.connected && counts.pollWorkersAlive == 0;
}

// The gauge's main thread as far as the link goes: the cycle's snapshot and its worker call.
// Records how long the calls took: neither may ever wait for a worker.
class MainThread {
 public:
  static constexpr DWORD CycleMs = 20;

  LinkSnapshot cycle() {
    const Clock::time_point started = Clock::now();
    const LinkSnapshot link = takeLinkSnapshot();
    longestSnapshotUs = std::max(longestSnapshotUs, microsecondsSince(started));
    if (link.connected) {
      ensurePollWorker();
    } else {
      stopPollWorker();
    }
    longestCycleCallsUs = std::max(longestCycleCallsUs, microsecondsSince(started));
    ++cycles;
    Sleep(CycleMs);
    return link;
  }

  // Cycles until `done` holds after a cycle, at most timeoutMs; returns whether it held.
  bool cycleUntil(const Condition& done, long long timeoutMs) {
    const Clock::time_point started = Clock::now();
    do {
      const LinkSnapshot link = cycle();
      if (done(link, linkWorkerCounts())) return true;
    } while (millisecondsSince(started) < timeoutMs);
    return false;
  }

  // Cycles for `ms`, calling `each` after every cycle.
  void cycleFor(long long ms, const std::function<void(const LinkSnapshot&)>& each = nullptr) {
    const Clock::time_point started = Clock::now();
    while (millisecondsSince(started) < ms) {
      const LinkSnapshot link = cycle();
      if (each) each(link);
    }
  }

  long long longestSnapshotUs = 0;
  long long longestCycleCallsUs = 0;
  long long cycles = 0;
};

// A main thread held between cycles (by a window drag's modal loop, say): it takes snapshots
// but neither starts nor stops a PollWorker. Returns whether `done` held within timeoutMs.
bool holdMainThreadUntil(const Condition& done, long long timeoutMs) {
  const Clock::time_point started = Clock::now();
  do {
    if (done(takeLinkSnapshot(), linkWorkerCounts())) return true;
    Sleep(2);
  } while (millisecondsSince(started) < timeoutMs);
  return false;
}

const double SpeedA1 = 2100.5;
const double SpeedA2 = 2087.25;
const double SpeedB1 = 1450.0;
const double SpeedB2 = 1512.75;

std::vector<std::string> speedArgs(double speed1, double speed2) {
  return {"--speed1", std::to_string(speed1), "--speed2", std::to_string(speed2)};
}

std::vector<std::string> withArgs(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

bool speedsAre(const LinkSnapshot& link, double speed1, double speed2) {
  return link.speed1 == speed1 && link.speed2 == speed2;
}

class LinkWorkers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(FindWindowExA(nullptr, nullptr, "UIPCMAIN", nullptr), nullptr) << "a server window is left over";
    ASSERT_EQ(FindWindowExA(nullptr, nullptr, "FS98MAIN", nullptr), nullptr) << "a server window is left over";
    startWorkersOnce();
    ASSERT_TRUE(mainThread.cycleUntil(linkDownAndNoPollWorker, 30000));
  }

  void TearDown() override {
    server.reset();
    EXPECT_TRUE(mainThread.cycleUntil(linkDownAndNoPollWorker, 30000)) << "the link did not go down after the test";
  }

  struct Connection {
    long long upAfterMs;      // from the stand-in's window to a snapshot saying connected
    long long speedsAfterMs;  // from then, when the cycle started the PollWorker, to its speeds
  };

  // Starts a stand-in and waits, cycling, until the link is up and a PollWorker has delivered
  // the stand-in's speeds.
  Connection connectTo(const std::vector<std::string>& args, double speed1, double speed2) {
    server.reset(new StandInProcess(args));
    EXPECT_TRUE(server->ready());
    const Clock::time_point started = Clock::now();
    EXPECT_TRUE(mainThread.cycleUntil(linkUp, 30000)) << "the link never came up";
    Connection connection{millisecondsSince(started), 0};
    const Clock::time_point up = Clock::now();
    EXPECT_TRUE(mainThread.cycleUntil(
        [&](const LinkSnapshot& link, const LinkWorkerCounts&) { return speedsAre(link, speed1, speed2); }, 5000))
        << "the stand-in's speeds never arrived";
    connection.speedsAfterMs = millisecondsSince(up);
    return connection;
  }

  MainThread mainThread;
  std::unique_ptr<StandInProcess> server;
};

// Declared first so that, run in one process, it finds the speeds as they are at program start.
TEST_F(LinkWorkers, WithoutAServerTriesOnceASecondAndStartsNoPollWorker) {
  ASSERT_EQ(linkWorkerCounts().exchanges, 0u) << "needs a process in which no exchange has been made";
  ASSERT_TRUE(mainThread.cycleUntil(
      [](const LinkSnapshot&, const LinkWorkerCounts& counts) { return counts.connectionAttempts >= 1; }, 5000));
  const std::uint32_t attemptsBefore = linkWorkerCounts().connectionAttempts;

  bool everConnected = false;
  bool speedsAlwaysZero = true;
  mainThread.cycleFor(4500, [&](const LinkSnapshot& link) {
    everConnected = everConnected || link.connected;
    speedsAlwaysZero = speedsAlwaysZero && link.speed1 == 0.0 && link.speed2 == 0.0;
  });

  const LinkWorkerCounts counts = linkWorkerCounts();
  EXPECT_FALSE(everConnected);
  EXPECT_TRUE(speedsAlwaysZero);
  // About one attempt a second: four in 4.5 s.
  EXPECT_GE(counts.connectionAttempts - attemptsBefore, 3u);
  EXPECT_LE(counts.connectionAttempts - attemptsBefore, 6u);
  EXPECT_EQ(counts.lastOpenResult, SimLinkResult::NoServerWindow) << name(counts.lastOpenResult);
  EXPECT_EQ(counts.pollWorkersStarted, 0u);
  EXPECT_EQ(counts.exchanges, 0u);
}

TEST_F(LinkWorkers, AServerThatStartsIsPolledForBothSpeedsAboutEveryMillisecond) {
  mainThread.cycleFor(1200);  // the ConnectionWorker is somewhere in its pause
  const Connection connection = connectTo(speedArgs(SpeedA1, SpeedA2), SpeedA1, SpeedA2);
  EXPECT_LE(connection.upAfterMs, 3000) << "about a second plus the handshake";
  EXPECT_LE(connection.speedsAfterMs, 500) << "the first exchange follows the PollWorker's start at once";
  LinkWorkerCounts counts = linkWorkerCounts();
  EXPECT_EQ(counts.pollWorkersStarted, 1u);
  EXPECT_EQ(counts.lastOpenResult, SimLinkResult::Ok) << name(counts.lastOpenResult);
  EXPECT_EQ(counts.lastExchangeResult, SimLinkResult::Ok) << name(counts.lastExchangeResult);

  // While the link is up the ConnectionWorker makes no attempt (watched for longer than its
  // second), and one PollWorker exchanges with no pause but its millisecond. Fifty exchanges
  // take about a tenth of a second on this machine and some seconds in an emulated 32-bit
  // guest that other work slows; a PollWorker that paused as the ConnectionWorker does would
  // need fifty seconds.
  const LinkWorkerCounts before = linkWorkerCounts();
  const Clock::time_point watched = Clock::now();
  bool alwaysConnected = true;
  const bool fiftyExchanges = mainThread.cycleUntil(
      [&](const LinkSnapshot& link, const LinkWorkerCounts& now) {
        alwaysConnected = alwaysConnected && link.connected;
        return millisecondsSince(watched) >= 1200 && now.exchanges - before.exchanges >= 50;
      },
      15000);
  counts = linkWorkerCounts();
  EXPECT_TRUE(alwaysConnected);
  EXPECT_EQ(counts.connectionAttempts, before.connectionAttempts);
  EXPECT_TRUE(fiftyExchanges) << counts.exchanges - before.exchanges << " exchanges in "
                              << millisecondsSince(watched) << " ms";
  EXPECT_EQ(counts.pollWorkersStarted, 1u);
  EXPECT_EQ(counts.pollWorkersAlive, 1u);
  EXPECT_EQ(counts.mostPollWorkersAlive, 1u);
  EXPECT_TRUE(speedsAre(takeLinkSnapshot(), SpeedA1, SpeedA2));

  // Exchange 1 is the handshake; every later one carries exactly the two speed reads.
  const int exchanges = server->exchanges();
  ASSERT_GE(exchanges, 3);
  for (unsigned exchange : {2u, static_cast<unsigned>(exchanges) - 1}) {
    SCOPED_TRACE("exchange " + std::to_string(exchange));
    const std::vector<std::string> reads = server->linesOf("read", exchange);
    ASSERT_EQ(reads.size(), 2u);
    const std::string number = std::to_string(exchange);
    EXPECT_EQ(reads[0].substr(0, reads[0].find(" dest")), "read " + number + ".1 offset=0x2400 size=8");
    EXPECT_EQ(reads[1].substr(0, reads[1].find(" dest")), "read " + number + ".2 offset=0x2500 size=8");
    EXPECT_TRUE(server->linesOf("write", exchange).empty());
    EXPECT_EQ(server->linesOf("answer", exchange).at(0), "answer " + number + " 1");
  }
}

TEST_F(LinkWorkers, AServerThatGoesAwayLeavesTheSpeedsAndThePollWorkerEndsWhenAsked) {
  connectTo(speedArgs(SpeedA1, SpeedA2), SpeedA1, SpeedA2);
  const std::uint32_t started = linkWorkerCounts().pollWorkersStarted;

  server.reset();
  // The main thread is held meanwhile: the PollWorker notices the loss on its own and stays.
  ASSERT_TRUE(holdMainThreadUntil(linkDown, 10000));
  Sleep(300);
  LinkWorkerCounts counts = linkWorkerCounts();
  EXPECT_EQ(counts.pollWorkersAlive, 1u) << "the PollWorker ended before it was asked to";
  EXPECT_TRUE(failedExchangeCode(counts.lastExchangeResult)) << name(counts.lastExchangeResult);
  EXPECT_TRUE(speedsAre(takeLinkSnapshot(), SpeedA1, SpeedA2));

  // The cycle asks it to stop; it ends at the top of its next cycle.
  const Clock::time_point asked = Clock::now();
  EXPECT_TRUE(mainThread.cycleUntil(linkDownAndNoPollWorker, 5000));
  EXPECT_LE(millisecondsSince(asked), 500);

  // Down: the ConnectionWorker tries again about once a second; no new PollWorker; speeds kept.
  const std::uint32_t attemptsBefore = linkWorkerCounts().connectionAttempts;
  bool speedsKept = true;
  mainThread.cycleFor(2500, [&](const LinkSnapshot& link) {
    speedsKept = speedsKept && !link.connected && speedsAre(link, SpeedA1, SpeedA2);
  });
  counts = linkWorkerCounts();
  EXPECT_TRUE(speedsKept);
  EXPECT_GE(counts.connectionAttempts - attemptsBefore, 1u);
  EXPECT_EQ(counts.lastOpenResult, SimLinkResult::NoServerWindow) << name(counts.lastOpenResult);
  EXPECT_EQ(counts.pollWorkersStarted, started);

  // A server comes back: a new PollWorker brings its speeds.
  EXPECT_LE(connectTo(speedArgs(SpeedB1, SpeedB2), SpeedB1, SpeedB2).upAfterMs, 3000);
  counts = linkWorkerCounts();
  EXPECT_EQ(counts.pollWorkersStarted, started + 1);
  EXPECT_EQ(counts.pollWorkersAlive, 1u);
  EXPECT_EQ(counts.mostPollWorkersAlive, 1u);
}

TEST_F(LinkWorkers, ARefusedExchangeClosesTheLinkAndItReopensWithinAboutASecond) {
  // Exchange 101 (the handshake is 1) is answered 0; the exchanges after it are served again.
  connectTo(withArgs(speedArgs(SpeedA1, SpeedA2), {"--faults-after", "100", "--faults-for", "1", "--answer", "0"}),
            SpeedA1, SpeedA2);
  ASSERT_TRUE(mainThread.cycleUntil(linkDown, 10000));
  ASSERT_TRUE(server->waitForLine("answer 101 0", 5000));
  const SimLinkResult refused = linkWorkerCounts().lastExchangeResult;
  EXPECT_EQ(refused, SimLinkResult::RequestRefused) << name(refused);
  EXPECT_TRUE(speedsAre(takeLinkSnapshot(), SpeedA1, SpeedA2));

  const Clock::time_point down = Clock::now();
  ASSERT_TRUE(mainThread.cycleUntil(linkUp, 10000));
  EXPECT_LE(millisecondsSince(down), 2500) << "about a second plus the handshake";

  // The refused block was given up: the reopened link has a new one, and the old name is gone.
  const std::string refusedBlock = reportField(server->linesOf("exchange", 101).at(0), "block");
  const std::string reopenedBlock = reportField(server->linesOf("exchange", 102).at(0), "block");
  EXPECT_NE(reopenedBlock, refusedBlock);
  EXPECT_EQ(GlobalFindAtomA(refusedBlock.c_str()), 0);
  EXPECT_EQ(server->linesOf("write", 102).size(), 1u) << "exchange 102 is the handshake of a new open";

  const std::uint32_t exchangesBefore = linkWorkerCounts().exchanges;
  mainThread.cycleFor(500);
  const LinkWorkerCounts counts = linkWorkerCounts();
  EXPECT_GT(counts.exchanges, exchangesBefore);
  EXPECT_EQ(counts.lastOpenResult, SimLinkResult::Ok) << name(counts.lastOpenResult);
  EXPECT_EQ(counts.lastExchangeResult, SimLinkResult::Ok) << name(counts.lastExchangeResult);
  EXPECT_EQ(counts.pollWorkersAlive, 1u);
  EXPECT_EQ(counts.mostPollWorkersAlive, 1u);
  EXPECT_TRUE(speedsAre(takeLinkSnapshot(), SpeedA1, SpeedA2));
}

// Slow: a server that never answers holds one exchange for about 19 s.
TEST_F(LinkWorkers, AServerThatStopsAnsweringNeverHoldsUpTheMainThread) {
  connectTo(withArgs(speedArgs(SpeedA1, SpeedA2), {"--faults-after", "10", "--hold", "forever"}), SpeedA1, SpeedA2);
  ASSERT_TRUE(server->waitForLine("hold 11 forever", 5000));
  const Clock::time_point stalled = Clock::now();

  mainThread.longestSnapshotUs = 0;
  mainThread.longestCycleCallsUs = 0;
  const long long cyclesBefore = mainThread.cycles;
  bool speedsKept = true;
  long long connectedForMs = 0;
  const bool down = mainThread.cycleUntil(
      [&](const LinkSnapshot& link, const LinkWorkerCounts&) {
        speedsKept = speedsKept && speedsAre(link, SpeedA1, SpeedA2);
        if (link.connected) connectedForMs = millisecondsSince(stalled);
        return !link.connected;
      },
      60000);
  ASSERT_TRUE(down);
  const long long downAfterMs = millisecondsSince(stalled);

  // Nine attempts of 2000 ms plus 100 ms each; the link stayed up meanwhile.
  EXPECT_GE(downAfterMs, 15000);
  EXPECT_LE(downAfterMs, 35000);
  EXPECT_GE(connectedForMs, 15000);
  EXPECT_TRUE(speedsKept);
  // The cycle went on all along, and no call of it waited for the worker holding the lock:
  // that would take one 2 s attempt at least. A machine busy with other work can hold up a
  // call by a good fraction of a second, so the bound sits between the two.
  EXPECT_GE(mainThread.cycles - cyclesBefore, 200);
  EXPECT_LE(mainThread.longestSnapshotUs, 1000000);
  EXPECT_LE(mainThread.longestCycleCallsUs, 1000000);
  EXPECT_GE(server->exchanges(), 19) << "the held exchange's nine attempts";

  const LinkWorkerCounts counts = linkWorkerCounts();
  EXPECT_TRUE(failedExchangeCode(counts.lastExchangeResult)) << name(counts.lastExchangeResult);
  EXPECT_TRUE(mainThread.cycleUntil(linkDownAndNoPollWorker, 5000));
  EXPECT_EQ(linkWorkerCounts().mostPollWorkersAlive, 1u);
}

TEST_F(LinkWorkers, ALinkThatReturnsBeforeTheStopIsActedOnKeepsTheSamePollWorker) {
  connectTo(speedArgs(SpeedA1, SpeedA2), SpeedA1, SpeedA2);
  const std::uint32_t started = linkWorkerCounts().pollWorkersStarted;

  // The main thread takes a snapshot that says down and is held before it acts on it (the
  // thread preempted between the two calls) while the link drops and comes back.
  server.reset();
  ASSERT_TRUE(holdMainThreadUntil(linkDown, 10000));
  // A slow server: each exchange takes 800 ms, so the PollWorker is inside one when the stop
  // request comes, and can't act on it before the next cycle withdraws it.
  server.reset(new StandInProcess(withArgs(speedArgs(SpeedB1, SpeedB2), {"--delay", "800"})));
  ASSERT_TRUE(server->ready());
  ASSERT_TRUE(holdMainThreadUntil(linkUp, 10000));
  const std::uint32_t exchangesAtReturn = linkWorkerCounts().exchanges;
  ASSERT_TRUE(holdMainThreadUntil(
      [&](const LinkSnapshot&, const LinkWorkerCounts& counts) { return counts.exchanges > exchangesAtReturn; },
      5000))
      << "the PollWorker did not go on by itself once the link was back";
  const Clock::time_point asked = Clock::now();
  stopPollWorker();  // acting on the stale snapshot
  EXPECT_LE(millisecondsSince(asked), 100) << "the stop request waited for the worker";

  // The next cycles see the link up and withdraw the request: the same PollWorker goes on.
  bool alwaysConnected = true;
  mainThread.cycleFor(3000, [&](const LinkSnapshot& link) { alwaysConnected = alwaysConnected && link.connected; });
  const LinkWorkerCounts counts = linkWorkerCounts();
  EXPECT_TRUE(alwaysConnected);
  EXPECT_EQ(counts.pollWorkersStarted, started);
  EXPECT_EQ(counts.pollWorkersAlive, 1u);
  EXPECT_EQ(counts.mostPollWorkersAlive, 1u);
  EXPECT_GE(counts.exchanges - exchangesAtReturn, 3u);
  EXPECT_TRUE(speedsAre(takeLinkSnapshot(), SpeedB1, SpeedB2));
}

}  // namespace
