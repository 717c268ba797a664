// The one clock of every program here: QueryPerformanceCounter, which is the same clock in every
// process of the machine, so that times written by one program (a frame trace, a stand-in's log)
// can be set against another's. Monotonic; its zero is arbitrary.
#pragma once

#include <cstdint>

// Microseconds since the clock's zero.
std::int64_t clockMicros();

// Milliseconds since the clock's zero.
inline std::int64_t clockMs() { return clockMicros() / 1000; }
