#include "common/clock.h"

#include <windows.h>

std::int64_t clockMicros() {
  LARGE_INTEGER frequency;
  LARGE_INTEGER now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  // Whole seconds and the rest apart, so that the product can't overflow however long the
  // machine has been up; the result is the same as now * 1000000 / frequency.
  return now.QuadPart / frequency.QuadPart * 1000000 +
         now.QuadPart % frequency.QuadPart * 1000000 / frequency.QuadPart;
}
