// The freshness rule that the source, the mirror and the web gauge share: when a link counts as
// down, and when values count as too old to serve or show.
#include <gtest/gtest.h>

#include <cstdint>

#include "simlink/freshness.h"

using namespace Freshness;

TEST(Freshness, AgeIsNeverNegative) {
  EXPECT_EQ(ageMs(1000, 1000), 0);
  EXPECT_EQ(ageMs(1000, 1750), 750);
  // Taken after `now` was read by another thread: young, not old.
  EXPECT_EQ(ageMs(1001, 1000), 0);
  // Far from zero on the clock, as a machine that has been up for weeks has it.
  const std::int64_t weeks = std::int64_t{40} * 24 * 3600 * 1000;
  EXPECT_EQ(ageMs(weeks, weeks + 501), 501);
}

TEST(Freshness, ALinkIsDownOnceNoExchangeHasEndedForMoreThanHalfASecond) {
  struct Case {
    bool readerSaysUp;
    std::int64_t lastExchangeMs;
    std::int64_t nowMs;
    bool up;
  };
  const Case cases[] = {
      {true, 10000, 10000, true},  {true, 10000, 10500, true}, {true, 10000, 10501, false},
      {true, 10000, 9000, true},   {false, 10000, 10000, false}, {true, 0, 100000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linkUp(c.readerSaysUp, c.lastExchangeMs, c.nowMs), c.up)
        << c.readerSaysUp << " " << c.lastExchangeMs << " " << c.nowMs;
  }
  EXPECT_EQ(LinkDownAfterMs, 500);
}

TEST(Freshness, ValuesAreLiveWhileYoungerThanThreeQuartersOfASecond) {
  EXPECT_TRUE(valuesLive(true, 0));
  EXPECT_TRUE(valuesLive(true, StaleAfterMs - 1));
  EXPECT_FALSE(valuesLive(true, StaleAfterMs));
  EXPECT_FALSE(valuesLive(true, 65535));
  EXPECT_FALSE(valuesLive(false, 0));
  EXPECT_EQ(StaleAfterMs, 750);
}
