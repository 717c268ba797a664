// The dial's one piece of state, dialAngle, and the rule that moves it once per cycle from the
// two propeller speeds. Builds without Windows.
#pragma once

#include <cstdint>

#include "common/link_state.h"

// The blades' turn in degrees; 0 at start, written only by updateDialAngle.
extern std::int32_t dialAngle;

// One cycle's move: the speeds truncated toward zero, their difference over 10 added to the
// angle with rounding to nearest (halves to even), and 360 taken off once above 360.
std::int32_t nextDialAngle(std::int32_t angle, double speed1, double speed2);

// dialAngle := nextDialAngle(dialAngle, snapshot speeds).
void updateDialAngle(const LinkSnapshot& snapshot);
