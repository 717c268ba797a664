// Engine speeds over time for the simulator stand-in, and the schedule of its outages.
//
// A profile is a list of points (seconds, speed 1, speed 2) with straight lines between them.
// Before the first point the first point's speeds hold; after the last, the last's, unless the
// profile loops, when it starts over with a period of the last point's time. Needs no
// operating system.
#pragma once

#include <string>
#include <vector>

namespace StandIn {

struct ProfilePoint {
  double seconds;
  double speed1;
  double speed2;
};

struct SpeedProfile {
  std::vector<ProfilePoint> points;
  bool loop = false;
};

// The built-in "demo" profile, one minute long and looping: engine 1 near 2100 with a small
// wobble, engine 2 drifting up to 40 either side of it.
SpeedProfile demoProfile();

// Reads a profile text: one point a line, "SECONDS SPEED1 SPEED2" separated by blanks, times
// rising strictly from 0 or more; blank lines and lines starting with '#' are skipped. On a
// malformed text returns false with a message naming the line.
bool parseProfile(const std::string& text, SpeedProfile& profile, std::string& error);

// The two speeds at `seconds` since the start. The profile must hold at least one point.
void speedsAt(const SpeedProfile& profile, double seconds, double& speed1, double& speed2);

// Whether the stand-in's window is up at `seconds` since the start when it stays up for
// `upSeconds`, then goes away for `downSeconds`, and so on. upSeconds 0 means no outages.
bool windowUpAt(double seconds, double upSeconds, double downSeconds);

}  // namespace StandIn
