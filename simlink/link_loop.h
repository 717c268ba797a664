// A reader of the simulator's items for a program that owns the link alone (mirror.exe's
// source): one thread that opens the link, reopens it once a second while it is down, and
// exchanges reads of a list of items, one exchange and a 1 ms pause after another, telling its
// owner the outcome of each open and each exchange with the time it ended.
//
// The gauge keeps its own two workers (link_workers.h): they share linkLock and linkState with a
// drawing loop that starts and stops the PollWorker, which this loop has no use for. Both pace
// the link with the same pauses (link_timing.h), slept through sleepMs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/sim_link_result.h"

namespace LinkLoop {

// An item every exchange reads: where it lies in the server's data area, and its size.
struct ReadItem {
  std::uint32_t offset;
  std::uint32_t size;
};

// Told by the loop's thread; a call that takes long delays the next exchange.
class Listener {
 public:
  virtual ~Listener() = default;
  // An open failed; `result` names why. The loop tries again a second after the attempt began.
  virtual void openFailed(SimLinkResult result) = 0;
  // The link is open.
  virtual void opened() = 0;
  // An exchange delivered every item: values[i] holds items[i].size bytes of items[i]. `beganUs`
  // and `endedUs` are clockMicros() before the reads were queued and after the answer came.
  virtual void exchanged(const std::vector<std::vector<std::uint8_t>>& values, std::int64_t beganUs,
                         std::int64_t endedUs) = 0;
    // An exchange failed, or the server answered only some of the items (`answered` of
  // items.size(): the rest would be old bytes, so nothing of it is passed on): the link is
  // closed, and the loop reopens it a second after the last open attempt began.
  virtual void lost(SimLinkResult result, std::size_t answered) = 0;
  // Asked before each open and each exchange: true ends run().
  virtual bool stopping() { return false; }
};

// Runs the loop on the calling thread until the listener says it is stopping (closing the link)
// or the process ends. Its pauses are sleepMs's, with the system timer at 1 ms for each.
void run(const std::vector<ReadItem>& items, Listener& listener);

}  // namespace LinkLoop
