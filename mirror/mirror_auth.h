// HMAC-SHA256 and random nonces from Windows' cryptography API (CNG). No crypto of our own.
#pragma once

#include <cstdint>
#include <vector>

#include "mirror/mirror_frame.h"

namespace MirrorAuth {

// Opens the HMAC-SHA256 provider once; false when this Windows (or Wine) has none.
bool start();

bool hmac(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& message,
          std::uint8_t (&mac)[MirrorFrame::MacSize]);

// Fresh random bytes from the system's preferred generator.
bool randomNonce(std::uint8_t (&nonce)[MirrorFrame::NonceSize]);

}  // namespace MirrorAuth
