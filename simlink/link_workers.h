// The two link workers. The ConnectionWorker opens the link and reopens it once a second while
// it is down; the PollWorker reads both propeller speeds about every millisecond while it is up.
// Both publish into linkState, only while holding linkLock.
//
// The three operations below are called by the main thread, which never takes linkLock and
// never waits for a worker.
#pragma once

#include <cstdint>

#include "common/sim_link_result.h"

// Starts the ConnectionWorker, once, after linkLock exists. If the thread can't be started the
// link never opens.
void startConnectionWorker();

// On a cycle whose snapshot says connected: starts a PollWorker if none runs (a failed start is
// tried again on the next call), or withdraws a stop request the running one has not acted on.
void ensurePollWorker();

// On a cycle whose snapshot says not connected: asks a running PollWorker to end at the top of
// its next cycle. No thread is ended from outside.
void stopPollWorker();

// For process exit: asks both workers to end and closes the link as soon as linkLock comes
// free, waiting at most timeoutMs for it; after that no worker calls SimLink again. Returns true
// if the link was closed. A worker stuck in a long exchange is left to end with the process,
// and only the request block's global atom is deleted from under it (SimLink::abandonAtExit).
bool shutDownLinkWorkers(std::uint32_t timeoutMs);

// Counters for tests and benchmarks.
struct LinkWorkerCounts {
  std::uint32_t connectionAttempts;  // opens tried by the ConnectionWorker
  std::uint32_t pollWorkersStarted;  // PollWorker threads started
  std::uint32_t pollWorkersAlive;    // PollWorker threads running now
  std::uint32_t mostPollWorkersAlive;
  std::uint32_t exchanges;           // PollWorker exchanges, successful or not
  SimLinkResult lastOpenResult;      // linkResult as the latest open left it
  SimLinkResult lastExchangeResult;  // linkResult as the latest PollWorker exchange left it
};
LinkWorkerCounts linkWorkerCounts();
