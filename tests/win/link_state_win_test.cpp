// Under Wine: the main thread's view of the link never waits for the workers' lock. That no
// snapshot sees half of a speed is guarded where the record is declared: its speeds are atomics
// that load without a lock on every target.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/link_lock.h"
#include "common/link_state.h"
#include "common/sleep_ms.h"

namespace {

struct LockHolder {
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread thread;
  void start() {
    thread = std::thread([this] {
      EnterCriticalSection(&linkLock);
      holding = true;
      while (!release) Sleep(1);
      LeaveCriticalSection(&linkLock);
    });
    while (!holding) Sleep(1);
  }
  ~LockHolder() {
    release = true;
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

TEST(LinkSnapshotUnderWine, ReturnsAtOnceWhileAWorkerHoldsTheLock) {
  createLinkLock();
  LockHolder holder;
  holder.start();
  linkState.speed1.store(1500.0);
  auto started = std::chrono::steady_clock::now();
  LinkSnapshot snapshot{};
  for (int i = 0; i < 1000; ++i) snapshot = takeLinkSnapshot();
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(snapshot.speed1, 1500.0);
  // A thousand snapshots while the lock is held: a snapshot that waited would never finish.
  EXPECT_LT(elapsed, std::chrono::seconds(2));
  EXPECT_TRUE(holder.holding.load());
}

TEST(SleepMsUnderWine, SleepsAboutAsLongAsAsked) {
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) sleepMs(5);
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, std::chrono::milliseconds(90));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}
