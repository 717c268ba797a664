// Where the simulator's server keeps the data items this system reads, in its data area. The one
// list of them, for the client and for everything that serves or measures the same items.
#pragma once

#include <cstdint>

// The engine-1 and engine-2 propeller speeds: IEEE-754 doubles.
constexpr std::uint32_t Engine1SpeedOffset = 0x2400;
constexpr std::uint32_t Engine2SpeedOffset = 0x2500;
constexpr std::uint32_t SpeedSize = 8;

// The server's version word and the simulator's version word, read in the link's handshake;
// the client writes its own version at ClientVersionOffset, inside them.
constexpr std::uint32_t ServerVersionOffset = 0x3304;
constexpr std::uint32_t SimulatorVersionOffset = 0x3308;
constexpr std::uint32_t ClientVersionOffset = 0x330A;
constexpr std::uint32_t VersionWordsSize = 8;  // both words, from ServerVersionOffset
