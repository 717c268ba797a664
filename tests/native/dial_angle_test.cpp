#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "dial/dial_angle.h"

namespace {

struct StepCase {
  std::int32_t from;
  double speed1;
  double speed2;
  std::int32_t to;
};

constexpr std::int32_t Int32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t Int32Max = std::numeric_limits<std::int32_t>::max();

}  // namespace

TEST(DialAngle, OneStepFollowsTheRoundingTruncationAndWrapRules) {
  const StepCase cases[] = {
      {0, 0.0, 0.0, 0},            // equal speeds: still
      {37, 2100.0, 2100.0, 37},
      {0, 1500.0, 1504.0, 0},      // a difference of 4 never moves the blades
      {1, 1500.0, 1504.0, 1},
      {0, 1500.0, 1505.0, 0},      // step 0.5 from even: stays (half to even)
      {1, 1500.0, 1505.0, 2},      // step 0.5 from odd: to the even neighbour
      {-1, 1505.0, 1500.0, -2},    // step -0.5 from odd
      {0, 1505.0, 1500.0, 0},
      {1, 1499.9, 1504.1, 2},      // truncated separately: 1499 and 1504 differ by 5
      {0, -3.7, 1.9, 0},           // -3 and 1: difference 4
      {0, 1500.0, 1515.0, 2},      // 1.5 from 0 goes to 2
      {2, 1500.0, 1515.0, 4},      // 3.5 goes to 4
      {0, 1500.0, 1525.0, 2},      // 2.5 goes to 2
      {1, 1500.0, 1525.0, 4},      // 3.5 goes to 4
      {355, 0.0, 100.0, 5},        // 365 wraps once to 5
      {359, 0.0, 10.0, 360},       // exactly 360 stays
      {360, 0.0, 10.0, 1},         // 361 wraps to 1
      {0, 0.0, 4000.0, 40},        // 400 is reduced once only
      {0, 2400.0, 0.0, -240},      // no wrap on the negative side
      {-240, 2400.0, 0.0, -480},
      {-100000, 1.0, 0.0, -100000},
      // Differences beyond 2^24 are held as a 32-bit float, which moves them to the nearest
      // float (a tie to the even one) before the division. Each row lands on another whole
      // degree if the difference is kept unrounded (as x87 arithmetic keeps it in a register).
      {1, 0.0, 16777225.0, 1677363},         // 16777224: 1677723.4 (unrounded .5 goes to 1677724)
      {1, 16777225.0, 0.0, -1677721},        // -16777224: -1677721.4 (unrounded to -1677722)
      {1, 0.0, 16777235.0, 1677365},         // 16777236: 1677724.6 (unrounded .5 goes to 1677724)
      {1, -2147483648.0, 2147483647.0, 429496371},  // 2^32: 429496730.6 (unrounded .5 to ...730)
      {-2000000, 0.0, 16777217.0, -322278},  // 16777216: the same whole degree either way
  };
  for (const StepCase& c : cases) {
    EXPECT_EQ(nextDialAngle(c.from, c.speed1, c.speed2), c.to)
        << "from " << c.from << " with speeds " << c.speed1 << ", " << c.speed2;
  }
}

TEST(DialAngle, UnusableSpeedsLeaveTheAngleAlone) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double unusable[] = {nan, inf, -inf, 2147483648.0, -2147483649.0, 1e300};
  for (double bad : unusable) {
    EXPECT_EQ(nextDialAngle(90, bad, 2100.0), 90) << bad;
    EXPECT_EQ(nextDialAngle(90, 2100.0, bad), 90) << bad;
  }
  // The extremes that do truncate into range are still used.
  EXPECT_EQ(nextDialAngle(0, -2147483648.9, 2147483647.9), 429496730 - 360);
}

TEST(DialAngle, NeverLeavesThe32BitRangeAndKeepsItsOrientation) {
  // Near the bottom of the range another step of -240 drops whole turns only.
  std::int32_t angle = Int32Min + 100;
  std::int32_t next = nextDialAngle(angle, 2400.0, 0.0);
  EXPECT_GT(next, -360);
  EXPECT_LE(next, 0);
  const std::int64_t exact = static_cast<std::int64_t>(angle) - 240;
  EXPECT_EQ(((exact - next) % 360 + 360) % 360, 0);

  // The largest possible step from the top of the range.
  next = nextDialAngle(Int32Max, -2147483648.0, 2147483647.0);
  EXPECT_GE(next, 0);
  EXPECT_LT(next, 360);
}

TEST(DialAngle, UpdateMovesTheSharedAngleFromASnapshot) {
  dialAngle = 0;
  LinkSnapshot snapshot;
  snapshot.speed1 = 2100.0;
  snapshot.speed2 = 2130.0;
  updateDialAngle(snapshot);
  updateDialAngle(snapshot);
  EXPECT_EQ(dialAngle, 6);
  dialAngle = 0;
}
