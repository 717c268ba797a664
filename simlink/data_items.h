// Where the simulator's server keeps the data items this system reads, in its data area. The one
// list of them, for the client and for everything that serves or measures the same items.
#pragma once

#include <cstdint>

// The engine-1 and engine-2 propeller speeds: IEEE-754 doubles.
constexpr std::uint32_t Engine1SpeedOffset = 0x2400;
constexpr std::uint32_t Engine2SpeedOffset = 0x2500;
constexpr std::uint32_t SpeedSize = 8;
// The version words the handshake reads are the protocol's (simlink/sim_protocol.h).
