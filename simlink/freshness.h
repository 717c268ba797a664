// How fresh the simulator's values are: the one rule that the source, the mirror and the web
// gauge all judge them by, with its two thresholds. Times are milliseconds of one clock
// (clockMs() in the programs, any monotonic count in tests); needs no operating system.
#pragma once

#include <cstdint>

namespace Freshness {

// A link on which no exchange has finished for longer than this counts as down: a simulator
// that holds its exchanges (and with them the reader) looks no different from one that is gone.
constexpr std::int64_t LinkDownAfterMs = 500;
// Values older than this are refused (the mirror) or shown as link down (the web gauge).
constexpr std::int64_t StaleAfterMs = 750;

// How old values taken at `takenMs` are at `nowMs`. Never negative: values taken after `now`
// was read (by another thread) are young, not old.
inline std::int64_t ageMs(std::int64_t takenMs, std::int64_t nowMs) {
  return nowMs > takenMs ? nowMs - takenMs : 0;
}

// Whether a link that its reader last saw up, with its last exchange finished at
// `lastExchangeMs`, still counts as up at `nowMs`.
inline bool linkUp(bool readerSaysUp, std::int64_t lastExchangeMs, std::int64_t nowMs) {
  return readerSaysUp && ageMs(lastExchangeMs, nowMs) <= LinkDownAfterMs;
}

// Whether values from an up link, `valuesAgeMs` old, may still be served or shown as live.
inline bool valuesLive(bool linkUp, std::int64_t valuesAgeMs) {
  return linkUp && valuesAgeMs < StaleAfterMs;
}

}  // namespace Freshness
