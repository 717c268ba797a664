// The mirror's cryptography through Windows' CNG, checked against answers computed with another
// implementation (Python's hmac and hashlib): a mirror.exe on another Windows, or any other
// program that speaks the protocol, derives the same keys and tags.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "mirror/mirror_auth.h"

namespace {

std::string hex(const std::uint8_t* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 15]);
  }
  return text;
}

}  // namespace

TEST(MirrorAuth, HmacOfPartsIsHmacSha256OfTheirConcatenation) {
  ASSERT_TRUE(MirrorAuth::start());
  std::uint8_t key[MirrorSession::KeySize];
  for (std::uint8_t i = 0; i < sizeof key; ++i) key[i] = i;
  const std::uint8_t label[] = {'v', 'e', 'k', '-', 'm', 'i', 'r', 'r', 'o', 'r'};
  const std::uint8_t tail[] = {0, 1, 2};
  const MirrorSession::Part parts[] = {{label, sizeof label}, {nullptr, 0}, {tail, sizeof tail}};
  std::uint8_t out[MirrorSession::MacSize];
  ASSERT_TRUE(MirrorAuth::mac().hmac(key, parts, 3, out));
  EXPECT_EQ(hex(out, sizeof out), "7deff4be2125ff507f4d10e0e6dfa04fab4be7b5367e86c1d011e00612e6243a");
}
