// The platform's cryptography for the mirror, from Windows' CNG (bcrypt.dll): HMAC-SHA256 for the
// session. No crypto of our own; the key (the key file's random bytes), random bytes for nonces
// and new keys are the secret unit's (secret/secret_win.h). Needs Windows 7 or later: a hash
// object that CNG allocates itself (a null buffer in BCryptCreateHash) came with it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mirror/mirror_session.h"

namespace MirrorAuth {

// Opens the HMAC-SHA256 provider once; false when this Windows (or Wine) has none.
bool start();

// HMAC-SHA256 for the session; valid after start().
MirrorSession::Mac& mac();

}  // namespace MirrorAuth
