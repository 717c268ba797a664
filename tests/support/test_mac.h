// Not a MAC: a deterministic, keyed mixing of every byte, standing in for the platform's
// HMAC-SHA256 where the mirror's session runs without Windows (the native tests, the fuzz
// targets). Any change to a byte of the key or of the message changes the output, which is all
// the session's logic needs to be tested; it protects nothing and never ships. mirror.exe uses
// CNG (mirror/mirror_auth), tested under Wine against published HMAC vectors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mirror/mirror_session.h"

class TestMac : public MirrorSession::Mac {
 public:
  // The number of calls that succeed before one fails (negative: none fails).
  int failAfter = -1;
  int calls = 0;

  bool hmac(const std::uint8_t (&key)[MirrorSession::KeySize], const MirrorSession::Part* parts, std::size_t count,
            std::uint8_t (&out)[MirrorSession::MacSize]) override {
    if (failAfter >= 0 && calls >= failAfter) return false;
    ++calls;
    for (std::uint64_t lane = 0; lane < MirrorSession::MacSize / 8; ++lane) {
      std::uint64_t hash = 0xcbf29ce484222325ULL ^ (lane * 0x9E3779B97F4A7C15ULL);
      auto mix = [&hash](std::uint8_t byte) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
      };
      for (std::uint8_t byte : key) mix(byte);
      for (std::size_t p = 0; p < count; ++p) {
        for (std::size_t i = 0; i < parts[p].size; ++i) mix(parts[p].data[i]);
      }
      hash ^= hash >> 29;
      hash *= 0xBF58476D1CE4E5B9ULL;
      hash ^= hash >> 32;
      for (int i = 0; i < 8; ++i) out[lane * 8 + i] = static_cast<std::uint8_t>(hash >> (8 * i));
    }
    return true;
  }
};
