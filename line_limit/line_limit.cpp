// The log's line limit: see line_limit.h.
#include "line_limit/line_limit.h"

void LineLimit::roll(std::int64_t nowMs) {
  // A second runs from the call that opened it, not on a fixed grid: opened at 5000, it still
  // holds at 5999 and ends at 6000.
  if (started_ && nowMs - secondMs_ < 1000) return;
  started_ = true;
  secondMs_ = nowMs;
  lines_ = 0;
  heldDone_ += heldNow_;
  heldNow_ = 0;
}

bool LineLimit::allow(std::int64_t nowMs) {
  roll(nowMs);
  if (lines_ < perSecond_) {
    ++lines_;
    return true;
  }
  ++heldNow_;
  return false;
}

unsigned LineLimit::takeHeld(std::int64_t nowMs) {
  roll(nowMs);
  const unsigned held = heldDone_;
  heldDone_ = 0;
  return held;
}
