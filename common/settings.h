// The three values kept in the settings file from run to run. Main thread only.
#pragma once

#include <cstdint>

struct Settings {
  std::int8_t light = 0;     // kept and written back, used for nothing else
  std::int32_t windowX = 0;  // screen position of the gauge window's outer top-left corner
  std::int32_t windowY = 0;
};
