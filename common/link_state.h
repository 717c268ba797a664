// The process-wide record of the simulator link, shared by the link workers (writers, under
// linkLock) and the main thread (reader, through takeLinkSnapshot only).
//
// connected, speed1 and speed2 are each loaded and stored atomically as whole values, so a
// reader never sees half of an update and never waits for the workers' lock. The two speeds
// of one snapshot need not come from the same exchange.
#pragma once

#include <atomic>

#include "common/sim_link_result.h"

struct LinkState {
  std::atomic<bool> connected{false};
  std::atomic<double> speed1{0.0};   // engine-1 propeller speed, as the server publishes it
  std::atomic<double> speed2{0.0};   // engine-2 propeller speed
  SimLinkResult linkResult = SimLinkResult::Ok;  // latest SimLink code; written under linkLock
};

static_assert(sizeof(std::atomic<bool>) == 1, "connected is a one-byte boolean");
static_assert(std::atomic<double>::is_always_lock_free, "speeds must be loaded without a lock");

extern LinkState linkState;

struct LinkSnapshot {
  bool connected = false;
  double speed1 = 0.0;
  double speed2 = 0.0;
};

// Copies connected, speed1 and speed2 with atomic loads; never waits for linkLock.
LinkSnapshot takeLinkSnapshot();
