// The ConnectionWorker and the PollWorker. linkLock serialises every SimLink call, the receive
// buffers and every write to linkState; it is never nested and never held across a sleep, and a
// worker never ends while holding it.
//
// The PollWorker's unlocked test of `connected` is sound: only the PollWorker sets it to false,
// and the ConnectionWorker sets it to true only while it is false.
#include "simlink/link_workers.h"

#include <windows.h>

#include <atomic>

#include "common/link_lock.h"
#include "common/link_state.h"
#include "common/sleep_ms.h"
#include "simlink/data_items.h"
#include "simlink/link_timing.h"
#include "simlink/sim_link.h"

namespace {

constexpr SIZE_T WorkerStackSize = 4096;
constexpr std::uint32_t AnySimulator = 0;

struct LinkWorkers {
  std::atomic<bool> pollStopRequested{false};
  std::atomic<bool> shuttingDown{false};  // set once at exit: no SimLink call after it
  HANDLE pollThread = nullptr;            // main thread only
  double receive1 = 0.0;                  // the PollWorker's receive buffers, under linkLock
  double receive2 = 0.0;

  std::atomic<std::uint32_t> connectionAttempts{0};
  std::atomic<std::uint32_t> pollWorkersStarted{0};
  std::atomic<std::uint32_t> pollWorkersAlive{0};
  std::atomic<std::uint32_t> mostPollWorkersAlive{0};
  std::atomic<std::uint32_t> exchanges{0};
  // Copies of linkResult that can be read without linkLock.
  std::atomic<SimLinkResult> lastOpenResult{SimLinkResult::Ok};
  std::atomic<SimLinkResult> lastExchangeResult{SimLinkResult::Ok};
};

LinkWorkers workers;

DWORD WINAPI connectionWorker(LPVOID) {
  for (;;) {
    EnterCriticalSection(&linkLock);
    if (workers.shuttingDown.load()) {
      LeaveCriticalSection(&linkLock);
      return 0;
    }
    if (!linkState.connected.load()) {
      workers.connectionAttempts.fetch_add(1);
      linkState.connected.store(SimLink::open(AnySimulator, linkState.linkResult));
      workers.lastOpenResult.store(linkState.linkResult);
    }
    LeaveCriticalSection(&linkLock);
    sleepMs(LinkReopenMs);
  }
}

void pollOnce() {
  EnterCriticalSection(&linkLock);
  if (!workers.shuttingDown.load()) {
    workers.receive1 = linkState.speed1.load();
    workers.receive2 = linkState.speed2.load();
    // On an open link with an empty queue these two cannot fail.
    SimLink::queueRead(Engine1SpeedOffset, SpeedSize, &workers.receive1, linkState.linkResult);
    SimLink::queueRead(Engine2SpeedOffset, SpeedSize, &workers.receive2, linkState.linkResult);
    workers.exchanges.fetch_add(1);
    const bool exchanged = SimLink::process(linkState.linkResult);
    workers.lastExchangeResult.store(linkState.linkResult);
    if (exchanged) {
      linkState.speed1.store(workers.receive1);
      linkState.speed2.store(workers.receive2);
    } else {
      SimLink::close();
      linkState.connected.store(false);  // the speeds keep their last values
    }
  }
  LeaveCriticalSection(&linkLock);
}

DWORD WINAPI pollWorker(LPVOID) {
  const std::uint32_t alive = workers.pollWorkersAlive.fetch_add(1) + 1;
  std::uint32_t most = workers.mostPollWorkersAlive.load();
  while (alive > most && !workers.mostPollWorkersAlive.compare_exchange_weak(most, alive)) {
  }
  while (!workers.pollStopRequested.load() && !workers.shuttingDown.load()) {
    if (linkState.connected.load()) pollOnce();
    sleepMs(LinkPollPauseMs);
  }
  workers.pollWorkersAlive.fetch_sub(1);
  return 0;
}

// Forgets a PollWorker whose thread has ended. Never waits.
void forgetEndedPollWorker() {
  if (workers.pollThread && WaitForSingleObject(workers.pollThread, 0) == WAIT_OBJECT_0) {
    CloseHandle(workers.pollThread);
    workers.pollThread = nullptr;
  }
}

}  // namespace

void startConnectionWorker() {
  HANDLE thread = CreateThread(nullptr, WorkerStackSize, connectionWorker, nullptr, 0, nullptr);
  if (thread) CloseHandle(thread);  // it runs until the process ends; nothing joins it
}

void ensurePollWorker() {
  forgetEndedPollWorker();
  workers.pollStopRequested.store(false);  // withdraws a stop not yet acted on
  if (workers.pollThread) return;
  // A new PollWorker only once the previous thread has ended, so never two at a time.
  workers.pollThread = CreateThread(nullptr, WorkerStackSize, pollWorker, nullptr, 0, nullptr);
  if (workers.pollThread) workers.pollWorkersStarted.fetch_add(1);
}

void stopPollWorker() {
  forgetEndedPollWorker();
  if (workers.pollThread) workers.pollStopRequested.store(true);
}

bool shutDownLinkWorkers(std::uint32_t timeoutMs) {
  workers.shuttingDown.store(true);
  workers.pollStopRequested.store(true);
  // A worker may be inside an exchange with a stalled server for many seconds; take the lock
  // only if it comes free in time, and never block on it.
  const DWORD start = GetTickCount();
  while (!TryEnterCriticalSection(&linkLock)) {
    if (GetTickCount() - start >= timeoutMs) {
      // The process ends now with the worker inside its exchange; a global atom would outlive
      // it, so delete that much of the link without the lock.
      SimLink::abandonAtExit();
      return false;
    }
    Sleep(1);
  }
  SimLink::close();
  linkState.connected.store(false);
  LeaveCriticalSection(&linkLock);
  return true;
}

LinkWorkerCounts linkWorkerCounts() {
  LinkWorkerCounts counts;
  counts.connectionAttempts = workers.connectionAttempts.load();
  counts.pollWorkersStarted = workers.pollWorkersStarted.load();
  counts.pollWorkersAlive = workers.pollWorkersAlive.load();
  counts.mostPollWorkersAlive = workers.mostPollWorkersAlive.load();
  counts.exchanges = workers.exchanges.load();
  counts.lastOpenResult = workers.lastOpenResult.load();
  counts.lastExchangeResult = workers.lastExchangeResult.load();
  return counts;
}
