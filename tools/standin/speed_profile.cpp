/*
 * Makes a list of timed speed points, either computed or read from text, and works out the two
 * speeds at a given moment by drawing a line between neighbouring points. Both makers leave times
 * that rise strictly, which speedsAt needs for its search and its division. The outage schedule
 * shares nothing with the profiles: it depends on its arguments alone.
 */
#include "tools/standin/speed_profile.h"

#include <cmath>
#include <sstream>

namespace StandIn {

SpeedProfile demoProfile() {
  const double pi = 3.14159265358979323846;
  SpeedProfile profile;
  profile.loop = true;
  // One point a second; the two periods (12 s and 60 s) divide the loop, so it joins smoothly.
  for (int second = 0; second <= 60; ++second) {
    const double t = second;
    const double speed1 = 2100.0 + 2.0 * std::sin(2.0 * pi * t / 12.0);
    // At 15 s both sines are 1, so speed1 is 2102 and speed2 is 2142.
    const double speed2 = speed1 + 40.0 * std::sin(2.0 * pi * t / 60.0);
    profile.points.push_back({t, speed1, speed2});
  }
  return profile;
}

bool parseProfile(const std::string& text, SpeedProfile& profile, std::string& error) {
  // After a failure the points read before the bad line stay in profile. The loop flag is left as
  // the caller set it.
  profile.points.clear();
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    std::istringstream fields(line);
    std::string first;
    if (!(fields >> first) || first[0] == '#') continue;
    ProfilePoint point{};
    std::istringstream firstField(first);
    std::string rest;
    // The first word gets a stream of its own so that eof() shows it was a number to its end: "5s"
    // is refused.
    if (!(firstField >> point.seconds) || !firstField.eof() || !(fields >> point.speed1 >> point.speed2) ||
        (fields >> rest) || !std::isfinite(point.seconds) || !std::isfinite(point.speed1) ||
        !std::isfinite(point.speed2)) {
      error = "line " + std::to_string(number) + ": expected \"SECONDS SPEED1 SPEED2\"";
      return false;
    }
    if (point.seconds < 0 || (!profile.points.empty() && point.seconds <= profile.points.back().seconds)) {
      error = "line " + std::to_string(number) + ": times must rise from 0 or more";
      return false;
    }
    profile.points.push_back(point);
  }
  if (profile.points.empty()) {
    error = "no points";
    return false;
  }
  return true;
}

void speedsAt(const SpeedProfile& profile, double seconds, double& speed1, double& speed2) {
  const std::vector<ProfilePoint>& points = profile.points;
  const double period = points.back().seconds;
  // With a period of 60, 61 becomes 1, while 60 itself keeps the last point's speeds. A lone point
  // at 0 gives period 0, which fmod must not get.
  if (profile.loop && period > 0 && seconds > period) seconds = std::fmod(seconds, period);
  if (seconds <= points.front().seconds) {
    speed1 = points.front().speed1;
    speed2 = points.front().speed2;
    return;
  }
  for (std::size_t i = 1; i < points.size(); ++i) {
    if (seconds <= points[i].seconds) {
      const ProfilePoint& a = points[i - 1];
      const ProfilePoint& b = points[i];
      const double f = (seconds - a.seconds) / (b.seconds - a.seconds);
      speed1 = a.speed1 + f * (b.speed1 - a.speed1);
      speed2 = a.speed2 + f * (b.speed2 - a.speed2);
      return;
    }
  }
  speed1 = points.back().speed1;
  speed2 = points.back().speed2;
}

bool windowUpAt(double seconds, double upSeconds, double downSeconds) {
  if (upSeconds <= 0 || downSeconds <= 0) return true;
  // Up 10 and down 5 make a cycle of 15: 12 is down, 16 is up again.
  return std::fmod(seconds, upSeconds + downSeconds) < upSeconds;
}

}  // namespace StandIn
