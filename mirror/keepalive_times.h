// The mirror's record of when it sent its recent keepalives, by counter, and what an update's
// echo then says about its values' age on the mirror's own clock.
//
// An update echoes the latest keepalive the source had taken when it sent the update, so it left
// the source after that keepalive left the mirror. Its values were `ageMs` old then (the source's
// measure), so they were taken no earlier than the keepalive's send time less that age: however
// long the update spent on the way (a relay that holds it back), the mirror counts that time too.
// Counter 0 stands for the mirror's proof, which the first update of a connection follows.
// Needs no operating system; times are milliseconds of one clock.
#pragma once

#include <cstdint>

namespace Mirror {

class KeepaliveTimes {
 public:
  // How many of the latest send times are kept; an echo of an older one counts as too old.
  static constexpr std::uint32_t Kept = 64;

  // Records that keepalive `counter` (0: the proof) went out at `sentMs`. Counters come in order.
  void sent(std::uint32_t counter, std::int64_t sentMs) {
    at_[counter % Kept] = sentMs;
    latest_ = counter;
    any_ = true;
  }

  // When values `sourceAgeMs` old in an update that echoes `echo` were taken at the latest, by
  // the mirror's clock; false when `echo` names no keepalive kept (never sent, or too long ago).
  bool valuesTakenMs(std::uint32_t echo, std::uint16_t sourceAgeMs, std::int64_t& takenMs) const {
    if (!any_ || echo > latest_ || latest_ - echo >= Kept) return false;
    takenMs = at_[echo % Kept] - sourceAgeMs;
    return true;
  }

 private:
  std::int64_t at_[Kept] = {};
  std::uint32_t latest_ = 0;
  bool any_ = false;
};

}  // namespace Mirror
