// The link's figures: PollWorker exchanges a second, the time of one exchange through SimLink
// in a loop that does what the PollWorker does, and the same for the floor, a bare exchange of
// our own with the same 1 ms sleep. Also the speed changes for the reaction time, written to
// the simulator stand-in as a client would, and the sleep loops that bound the gauge's cycle.
#include <windows.h>

#include <cstdio>
#include <vector>

#include "bench/bench_modes.h"
#include "bench/bench_util.h"
#include "bench/floor_exchange.h"
#include "common/clock.h"
#include "common/link_lock.h"
#include "common/link_state.h"
#include "common/sleep_ms.h"
#include "simlink/data_items.h"
#include "simlink/link_workers.h"
#include "simlink/sim_link.h"

namespace {

using namespace Bench;

constexpr unsigned PollPauseMs = 1;

bool waitFor(bool (*condition)(), std::int64_t timeoutMs) {
  const std::int64_t start = clockMs();
  while (!condition()) {
    if (clockMs() - start >= timeoutMs) return false;
    Sleep(5);
  }
  return true;
}

struct LoopResult {
  std::uint32_t exchanges = 0;
  double seconds = 0.0;
  bool failed = false;
};

// The PollWorker's cycle, step for step, with the exchange (both queueRead calls and the
// process) timed. Runs on this thread while no PollWorker runs.
LoopResult runMirrorLoop(double seconds, std::vector<double>& times) {
  LoopResult result;
  double receive1 = 0.0;
  double receive2 = 0.0;
  const std::int64_t start = nowTicks();
  const std::int64_t end = start + static_cast<std::int64_t>(seconds / ticksToMicros(1) * 1e6);
  while (nowTicks() < end && !result.failed) {
    if (linkState.connected.load()) {
      EnterCriticalSection(&linkLock);
      receive1 = linkState.speed1.load();
      receive2 = linkState.speed2.load();
      const std::int64_t before = nowTicks();
      SimLink::queueRead(Engine1SpeedOffset, SpeedSize, &receive1, linkState.linkResult);
      SimLink::queueRead(Engine2SpeedOffset, SpeedSize, &receive2, linkState.linkResult);
      const bool exchanged = SimLink::process(linkState.linkResult);
      const std::int64_t after = nowTicks();
      if (exchanged) {
        linkState.speed1.store(receive1);
        linkState.speed2.store(receive2);
      } else {
        SimLink::close();
        linkState.connected.store(false);
        result.failed = true;
      }
      LeaveCriticalSection(&linkLock);
      times.push_back(ticksToMicros(after - before));
      ++result.exchanges;
    }
    sleepMs(PollPauseMs);
  }
  result.seconds = ticksToMicros(nowTicks() - start) / 1e6;
  return result;
}

// The floor: the bare exchange and the same sleep, nothing else.
LoopResult runFloorLoop(FloorExchange& floor, double seconds, std::vector<double>& times) {
  LoopResult result;
  double speed1 = 0.0;
  double speed2 = 0.0;
  const std::int64_t start = nowTicks();
  const std::int64_t end = start + static_cast<std::int64_t>(seconds / ticksToMicros(1) * 1e6);
  while (nowTicks() < end) {
    const std::int64_t before = nowTicks();
    const bool exchanged = floor.exchange(speed1, speed2);
    const std::int64_t after = nowTicks();
    if (!exchanged) {
      result.failed = true;
      break;
    }
    times.push_back(ticksToMicros(after - before));
    ++result.exchanges;
    sleepMs(PollPauseMs);
  }
  result.seconds = ticksToMicros(nowTicks() - start) / 1e6;
  return result;
}

bool connected() { return linkState.connected.load(); }
bool noPollWorker() { return linkWorkerCounts().pollWorkersAlive == 0; }
std::uint32_t exchangesBefore = 0;
bool pollWorkerExchanged() { return linkWorkerCounts().exchanges != exchangesBefore; }

}  // namespace

int runLinkBench(const LinkBenchOptions& options) {
  ResultFile out(options.out);
  const double seconds = options.seconds;
  const int rounds = options.rounds;

  createLinkLock();
  startConnectionWorker();
  if (!waitFor(connected, 20000)) {
    out.put("error", std::string("the link did not come up"));
    return 1;
  }
  FloorExchange floor;
  if (!floor.open()) {
    out.put("error", std::string("the floor exchange found no server"));
    return 1;
  }

  std::vector<double> mirrorTimes;
  std::vector<double> floorTimes;
  mirrorTimes.reserve(static_cast<std::size_t>(rounds * seconds * 2000) + 16);
  floorTimes.reserve(mirrorTimes.capacity());
  LoopResult workers, mirror, bare;
  // Rounds take turns, and the three loops take turns within a round, so that drift of the
  // shared machine falls on all three alike.
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 3; ++turn) {
      const int loop = (round + turn) % 3;
      if (loop == 0) {
        exchangesBefore = linkWorkerCounts().exchanges;
        ensurePollWorker();
        // Counted from the new worker's first exchange: on a busy machine its thread may take
        // a good part of a second to start.
        if (!waitFor(pollWorkerExchanged, 10000)) {
          out.put("error", std::string("the PollWorker did not exchange"));
          return 1;
        }
        const std::uint32_t from = linkWorkerCounts().exchanges;
        const std::int64_t start = nowTicks();
        Sleep(static_cast<DWORD>(seconds * 1000));
        const std::uint32_t to = linkWorkerCounts().exchanges;
        const std::int64_t end = nowTicks();
        stopPollWorker();
        if (!waitFor(noPollWorker, 5000)) {
          out.put("error", std::string("the PollWorker did not end"));
          return 1;
        }
        if (!connected()) {
          out.put("error", std::string("the link went down during the PollWorker's turn"));
          return 1;
        }
        workers.exchanges += to - from;
        workers.seconds += ticksToMicros(end - start) / 1e6;
      } else {
        const LoopResult r = loop == 1 ? runMirrorLoop(seconds, mirrorTimes)
                                       : runFloorLoop(floor, seconds, floorTimes);
        if (r.failed) {
          out.put("error", std::string(loop == 1 ? "an exchange failed"
                                                 : "a floor exchange failed"));
          return 1;
        }
        LoopResult& total = loop == 1 ? mirror : bare;
        total.exchanges += r.exchanges;
        total.seconds += r.seconds;
      }
    }
  }
  const LinkWorkerCounts counts = linkWorkerCounts();
  out.put("worker_rate", workers.exchanges / workers.seconds);
  out.put("worker_exchanges", workers.exchanges);
  out.put("worker_last_result", static_cast<double>(counts.lastExchangeResult));
  out.put("mirror_rate", mirror.exchanges / mirror.seconds);
  out.put("mirror_median_us", percentile(mirrorTimes, 0.5));
  out.put("mirror_p99_us", percentile(mirrorTimes, 0.99));
  out.put("floor_rate", bare.exchanges / bare.seconds);
  out.put("floor_median_us", percentile(floorTimes, 0.5));
  out.put("floor_p99_us", percentile(floorTimes, 0.99));
  out.put("seconds", workers.seconds);
  shutDownLinkWorkers(1000);
  return 0;
}

int runReactionWriter(const ReactionOptions& options) {
  ResultFile out(options.out);
  const int changes = options.changes;
  const double base = options.speed;
  const int stepSize = options.step;

  SimLinkResult result = SimLinkResult::Ok;
  bool open = false;
  for (int attempt = 0; attempt < 20 && !(open = SimLink::open(0, result)); ++attempt) Sleep(250);
  if (!open) {
    out.put("error", std::string("no link to the server"));
    return 1;
  }
  // Both speeds become the client's: equal, so the blades stand still before the first change.
  SimLink::queueWrite(Engine1SpeedOffset, SpeedSize, &base, result);
  SimLink::queueWrite(Engine2SpeedOffset, SpeedSize, &base, result);
  if (!SimLink::process(result)) {
    out.put("error", std::string("the first write failed"));
    return 1;
  }
  Sleep(500);

  // Changes come at irregular times, so they fall on every phase of the gauge's cycle.
  std::uint32_t random = static_cast<std::uint32_t>(nowTicks());
  for (int i = 0; i < changes; ++i) {
    const int step = i % 2 == 0 ? stepSize : -stepSize;
    const double speed2 = base + 10.0 * step;
    const std::int64_t before = clockMicros();
    const bool written = SimLink::queueWrite(Engine2SpeedOffset, SpeedSize, &speed2, result) &&
                         SimLink::process(result);
    const std::int64_t after = clockMicros();
    if (!written) {
      out.put("error", std::string("a speed write failed"));
      return 1;
    }
    char line[96];
    std::snprintf(line, sizeof line, "change %lld %lld %d", static_cast<long long>(before),
                  static_cast<long long>(after), step);
    out.line(line);
    random = random * 1664525u + 1013904223u;
    Sleep(200 + (random >> 16) % 200);
  }
  SimLink::close();
  return 0;
}

int runSleepFloor(const SleepFloorOptions& options) {
  ResultFile out(options.out);
  const double seconds = options.seconds;
  const int rounds = options.rounds;
  double oneSeconds = 0.0, twoSeconds = 0.0;
  std::uint32_t oneLoops = 0, twoLoops = 0;
  for (int round = 0; round < rounds; ++round) {
    std::int64_t start = nowTicks();
    while (ticksToMicros(nowTicks() - start) < seconds * 1e6) {
      sleepMs(10);
      ++oneLoops;
    }
    oneSeconds += ticksToMicros(nowTicks() - start) / 1e6;
    start = nowTicks();
    while (ticksToMicros(nowTicks() - start) < seconds * 1e6) {
      sleepMs(10);
      sleepMs(10);
      ++twoLoops;
    }
    twoSeconds += ticksToMicros(nowTicks() - start) / 1e6;
  }
  out.put("one_sleep_rate", oneLoops / oneSeconds);
  out.put("two_sleep_rate", twoLoops / twoSeconds);
  return 0;
}
