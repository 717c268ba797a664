// The platform's cryptography for the mirror, from Windows' CNG (bcrypt.dll): HMAC-SHA256 for the
// session and PBKDF2 to stretch the key file. No crypto of our own; random bytes for nonces and
// new keys are the secret unit's (secret/secret_win.h). Needs Windows 7 or later: a hash object
// that CNG allocates itself (a null buffer in BCryptCreateHash) and BCryptDeriveKeyPBKDF2 came
// with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mirror/mirror_session.h"

namespace MirrorAuth {

// Opens the HMAC-SHA256 provider once; false when this Windows (or Wine) has none.
bool start();

// HMAC-SHA256 for the session; valid after start().
MirrorSession::Mac& mac();

// The key both ends work with, from the key file's bytes: PBKDF2-HMAC-SHA256 with the protocol's
// salt and rounds (mirror_session.h), so that a guess at a typed key costs that many HMACs.
bool stretch(const std::vector<std::uint8_t>& fileKey, std::uint8_t (&key)[MirrorSession::KeySize]);

}  // namespace MirrorAuth
