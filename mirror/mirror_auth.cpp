#include "mirror/mirror_auth.h"

#include <windows.h>

#include <bcrypt.h>

namespace MirrorAuth {
namespace {

BCRYPT_ALG_HANDLE hmacProvider = nullptr;

bool succeeded(NTSTATUS status) { return status >= 0; }

}  // namespace

bool start() {
  if (hmacProvider != nullptr) return true;
  return succeeded(BCryptOpenAlgorithmProvider(&hmacProvider, BCRYPT_SHA256_ALGORITHM, nullptr,
                                               BCRYPT_ALG_HANDLE_HMAC_FLAG));
}

bool hmac(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& message,
          std::uint8_t (&mac)[MirrorFrame::MacSize]) {
  if (hmacProvider == nullptr || key.empty()) return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The API takes non-const pointers but reads the key and the message only.
  bool ok = succeeded(BCryptCreateHash(hmacProvider, &hash, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                       static_cast<ULONG>(key.size()), 0));
  if (ok && !message.empty()) {
    ok = succeeded(BCryptHashData(hash, const_cast<PUCHAR>(message.data()), static_cast<ULONG>(message.size()), 0));
  }
  if (ok) ok = succeeded(BCryptFinishHash(hash, mac, MirrorFrame::MacSize, 0));
  if (hash != nullptr) BCryptDestroyHash(hash);
  return ok;
}

bool randomNonce(std::uint8_t (&nonce)[MirrorFrame::NonceSize]) {
  return succeeded(BCryptGenRandom(nullptr, nonce, MirrorFrame::NonceSize, BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}  // namespace MirrorAuth
