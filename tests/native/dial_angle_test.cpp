#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "dial/dial_angle.h"

namespace {

struct StepCase {
  std::int32_t from;
  double speed1;
  double speed2;
  std::int32_t to;
  int line;
};

constexpr std::int32_t Int32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t Int32Max = std::numeric_limits<std::int32_t>::max();

// The table both rules are held to (the web gauge's too): FROM SPEED1 SPEED2 TO a line.
std::vector<StepCase> readCases(const std::string& path) {
  std::vector<StepCase> cases;
  std::ifstream file(path);
  std::string line;
  for (int number = 1; std::getline(file, line); ++number) {
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string from, speed1, speed2, to, extra;
    if (!(fields >> from)) continue;
    EXPECT_TRUE(fields >> speed1 >> speed2 >> to && !(fields >> extra)) << path << ":" << number;
    // strtod reads nan, inf and -inf as well as numbers.
    cases.push_back({static_cast<std::int32_t>(std::stoll(from)), std::strtod(speed1.c_str(), nullptr),
                     std::strtod(speed2.c_str(), nullptr), static_cast<std::int32_t>(std::stoll(to)), number});
  }
  return cases;
}

}  // namespace

TEST(DialAngle, OneStepFollowsTheSharedTableOfCases) {
  const std::vector<StepCase> cases = readCases(VEK_SOURCE_DIR "/tests/data/dial_angle_cases.txt");
  ASSERT_GE(cases.size(), 36u) << "the table of cases was not read";
  for (const StepCase& c : cases) {
    EXPECT_EQ(nextDialAngle(c.from, c.speed1, c.speed2), c.to)
        << "line " << c.line << ": from " << c.from << " with speeds " << c.speed1 << ", " << c.speed2;
  }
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
