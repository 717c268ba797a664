// The log's line limit: what is written, what is held back, and when the count is told.
#include "line_limit/line_limit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

// Lines about strangers: the first `perSecond` of each second written, the rest counted and
// reported once their second is over.
TEST(LineLimit, WritesTheFirstLinesOfEachSecondAndCountsTheRestOnce) {
  LineLimit limit(10);
  struct Case {
    std::int64_t nowMs;
    unsigned lines;     // asked for at nowMs
    unsigned allowed;   // of them written
    unsigned held;      // takeHeld(nowMs) afterwards
  } cases[] = {
      {1000, 25, 10, 0},  // the second is not over: nothing to report yet
      {1999, 1, 0, 0},
      {2000, 3, 3, 16},   // a new second: the 16 of the last are reported, once
      {2500, 0, 0, 0},
      {3000, 12, 10, 0},
      {9000, 0, 0, 2},    // reported even when no line comes after the burst
      {9001, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("at " + std::to_string(c.nowMs));
    unsigned allowed = 0;
    for (unsigned i = 0; i < c.lines; ++i) allowed += limit.allow(c.nowMs) ? 1 : 0;
    EXPECT_EQ(allowed, c.allowed);
    EXPECT_EQ(limit.takeHeld(c.nowMs), c.held);
  }
}
