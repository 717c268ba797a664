/*
 * Alternates between two states on the calling thread: closed, it tries an open at most once per
 * LinkReopenMs; open, it queues every item, processes the exchange and passes the bytes on. A
 * failed or partial exchange closes the link and returns to the first state.
 */
#include "simlink/link_loop.h"

#include <windows.h>

#include "common/clock.h"
#include "common/sleep_ms.h"
#include "simlink/link_timing.h"
#include "simlink/sim_link.h"

namespace LinkLoop {
namespace {

constexpr unsigned ReopenCheckMs = 10;  // how often a down link looks whether its second is up
constexpr std::uint32_t AnySimulator = 0;

}  // namespace

void run(const std::vector<ReadItem>& items, Listener& listener) {
  std::vector<std::vector<std::uint8_t>> values(items.size());
  // Sized once and never resized, so the data() pointers queued below stay valid until process()
  // has filled them.
  for (std::size_t i = 0; i < items.size(); ++i) values[i].assign(items[i].size, 0);
  bool open = false;
  bool attempted = false;
  std::int64_t lastAttemptMs = 0;
  while (!listener.stopping()) {
    if (!open) {
      // Counted from the attempt's start: after an open that took 300 ms, about 700 ms remain.
      // Short sleeps let stopping() be noticed meanwhile.
      if (attempted && clockMs() - lastAttemptMs < LinkReopenMs) {
        sleepMs(ReopenCheckMs);
        continue;
      }
      attempted = true;
      lastAttemptMs = clockMs();
      SimLinkResult result = SimLinkResult::Ok;
      if (!SimLink::open(AnySimulator, result)) {
        listener.openFailed(result);
        continue;
      }
      open = true;
      listener.opened();
    }
    const std::int64_t began = clockMicros();
    SimLinkResult result = SimLinkResult::Ok;
    bool ok = true;
    for (std::size_t i = 0; i < items.size() && ok; ++i) {
      ok = SimLink::queueRead(items[i].offset, items[i].size, values[i].data(), result);
    }
    if (ok) ok = SimLink::process(result);
    const std::size_t answered = ok ? SimLink::answeredRequests() : 0;
    if (!ok || answered < items.size()) {
      SimLink::close();
      open = false;
      listener.lost(result, answered);
      continue;
    }
    listener.exchanged(values, began, clockMicros());
    sleepMs(LinkPollPauseMs);
  }
  SimLink::close();
}

}  // namespace LinkLoop
