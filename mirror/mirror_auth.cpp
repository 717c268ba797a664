/*
 * Computes HMAC-SHA256 through Windows CNG behind the MirrorSession::Mac interface. start opens
 * the algorithm provider into a handle shared by the whole process, and mac returns the single
 * CngMac, whose hmac makes a new hash object from that handle for each message. Until start has
 * succeeded, hmac returns false.
 */
#include "mirror/mirror_auth.h"

#include <windows.h>

#include <bcrypt.h>

namespace MirrorAuth {
namespace {

BCRYPT_ALG_HANDLE hmacProvider = nullptr;

// Negative NTSTATUS values are warnings and errors; zero and above mean success or information.
bool succeeded(NTSTATUS status) { return status >= 0; }

class CngMac : public MirrorSession::Mac {
 public:
  bool hmac(const std::uint8_t (&key)[MirrorSession::KeySize], const MirrorSession::Part* parts, std::size_t count,
            std::uint8_t (&out)[MirrorSession::MacSize]) override {
    if (hmacProvider == nullptr) return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // The API takes non-const pointers but only reads the key and the message.
    bool ok = succeeded(BCryptCreateHash(hmacProvider, &hash, nullptr, 0, const_cast<PUCHAR>(key),
                                         MirrorSession::KeySize, 0));
    for (std::size_t i = 0; ok && i < count; ++i) {
      if (parts[i].size == 0) continue;
      ok = succeeded(BCryptHashData(hash, const_cast<PUCHAR>(parts[i].data), static_cast<ULONG>(parts[i].size), 0));
    }
    if (ok) ok = succeeded(BCryptFinishHash(hash, out, MirrorSession::MacSize, 0));
    // Reached on failure too, so a hash object is released even when hashing stopped halfway.
    if (hash != nullptr) BCryptDestroyHash(hash);
    return ok;
  }
};

CngMac cngMac;

}  // namespace

bool start() {
  if (hmacProvider != nullptr) return true;
  return succeeded(BCryptOpenAlgorithmProvider(&hmacProvider, BCRYPT_SHA256_ALGORITHM, nullptr,
                                               BCRYPT_ALG_HANDLE_HMAC_FLAG));
}

MirrorSession::Mac& mac() { return cngMac; }

}  // namespace MirrorAuth
