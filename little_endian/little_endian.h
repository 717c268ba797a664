// Little-endian 16- and 32-bit words in byte buffers: the one reader and writer of every wire
// format here (the simulator's request block, on the client's side and on the server's, and the
// mirror's frames). Byte by byte, so the words may sit at any alignment and the result is the same
// on any host. Needs no operating system.
#pragma once

#include <cstdint>
#include <vector>

namespace LittleEndian {

inline std::uint16_t read16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}

inline std::uint32_t read32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

inline void write16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void write32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
  at[2] = static_cast<std::uint8_t>(value >> 16);
  at[3] = static_cast<std::uint8_t>(value >> 24);
}

// Appends the word to `out`.
inline void append16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  std::uint8_t bytes[2];
  write16(bytes, value);
  out.insert(out.end(), bytes, bytes + sizeof bytes);
}

inline void append32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  std::uint8_t bytes[4];
  write32(bytes, value);
  out.insert(out.end(), bytes, bytes + sizeof bytes);
}

}  // namespace LittleEndian
