// The secret unit's OS-free part: hex text and the secret files' text, the constant-time compare
// (what it answers, and that it reads every byte of the secret whatever the candidate), wiping,
// and the key file's text rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "secret/secret.h"

using namespace Secret;

namespace {

// A token-sized secret and its text.
constexpr std::size_t Size = 16;
const std::string Hex = "0123456789abcdef0123456789abcdef";
const std::uint8_t Bytes[Size] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                  0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

std::vector<std::uint8_t> bytesOf(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace

TEST(Secret, HexTextIsLowerCaseAndASecretFileOfItReadsBack) {
  std::uint8_t bytes[Size];
  for (std::size_t i = 0; i < Size; ++i) bytes[i] = static_cast<std::uint8_t>(0x01 + 0x11 * i);
  bytes[Size - 1] = 0xFF;
  EXPECT_EQ(hexText(bytes, Size), "0112233445566778899aabbccddeefff");

  // What keygen writes: the hex and a line end, which the key file's rules take as the hex.
  std::uint8_t random[KeygenBytes];
  for (std::size_t i = 0; i < KeygenBytes; ++i) random[i] = static_cast<std::uint8_t>(i * 37 + 5);
  const std::string text = fileText(random, KeygenBytes);
  EXPECT_EQ(text.substr(0, 6), "052a4f");
  EXPECT_EQ(text.size(), 2 * KeygenBytes + 2);
  EXPECT_EQ(text.substr(2 * KeygenBytes), "\r\n");
  std::vector<std::uint8_t> key;
  std::string error;
  ASSERT_TRUE(keyFromFileText(text, key, error));
  EXPECT_EQ(std::string(key.begin(), key.end()), text.substr(0, 2 * KeygenBytes));

  // Every byte value there and back.
  std::uint8_t all[256];
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  std::uint8_t back[256] = {};
  ASSERT_TRUE(bytesFromFileText(fileText(all, sizeof all), back, sizeof back));
  EXPECT_EQ(std::memcmp(all, back, sizeof all), 0);
}

// A secret file holds exactly the secret's lower-case hex digits, then blanks and line ends at
// most; anything else leaves the bytes as they were.
TEST(Secret, ASecretFileIsStrictLowerCaseHex) {
  for (const std::string& good : {Hex, Hex + "\r\n", Hex + "\n \t"}) {
    std::uint8_t got[Size] = {};
    EXPECT_TRUE(bytesFromFileText(good, got, Size)) << good;
    EXPECT_EQ(std::memcmp(got, Bytes, Size), 0) << good;
  }
  std::vector<std::string> bad = {std::string(), Hex.substr(0, 31), Hex.substr(0, 31) + "g",
                                  "0123456789ABCDEF0123456789ABCDEF", Hex + "0", Hex + " x", "\n" + Hex, " " + Hex,
                                  Hex.substr(0, 30) + " \n"};
  // The characters either side of each range of digits, and upper case, first and last.
  for (char c : {'/', ':', '`', 'g', 'A', 'F', 'G', ' ', '\0'}) {
    bad.push_back(c + Hex.substr(1));
    bad.push_back(Hex.substr(0, 31) + c);
  }
  for (const std::string& text : bad) {
    std::uint8_t got[Size];
    std::memset(got, 0x5A, Size);
    EXPECT_FALSE(bytesFromFileText(text, got, Size)) << text;
    EXPECT_EQ(got[0], 0x5A) << text;
    EXPECT_EQ(got[Size - 1], 0x5A) << text;
  }
}

TEST(Secret, ConstantTimeCompareIsEqualityOfBytesAndLength) {
  EXPECT_TRUE(equalConstantTime(Hex, Hex));
  EXPECT_TRUE(equalConstantTime(Bytes, Size, Bytes, Size));
  EXPECT_TRUE(equalConstantTime("", ""));
  for (const std::string& other : {std::string(), Hex.substr(0, 31), Hex + "0", Hex.substr(0, 31) + '\0',
                                   Hex + '\0', std::string(Hex.size(), '\0')}) {
    EXPECT_FALSE(equalConstantTime(Hex, other)) << other.size();
    EXPECT_FALSE(equalConstantTime(other, Hex)) << other.size();
  }
  for (std::size_t i = 0; i < Hex.size(); ++i) {
    std::string other = Hex;
    other[i] ^= 1;
    EXPECT_FALSE(equalConstantTime(Hex, other)) << i;
    other[i] = static_cast<char>(Hex[i] ^ 0x80);
    EXPECT_FALSE(equalConstantTime(Hex, other)) << i;
  }
  std::uint8_t other[Size];
  for (std::size_t i = 0; i < Size; ++i) {
    std::memcpy(other, Bytes, Size);
    other[i] ^= 0x80;
    EXPECT_FALSE(equalConstantTime(Bytes, Size, other, Size)) << i;
  }
  EXPECT_FALSE(equalConstantTime(Bytes, Size, Bytes, Size - 1));
}

// What the compare does takes no turn on the bytes: wherever the first difference lies, and
// however long the candidate is, it reads every byte of the secret and of the candidate up to
// the secret's length.
TEST(Secret, ConstantTimeCompareReadsTheSameBytesWhereverTheyDiffer) {
  const std::vector<std::uint8_t> known = bytesOf(Hex);
  std::vector<std::vector<std::uint8_t>> candidates = {known, {}, bytesOf(Hex.substr(0, 5)), bytesOf(Hex + "tail")};
  for (std::size_t i = 0; i < known.size(); ++i) {
    candidates.push_back(known);
    candidates.back()[i] ^= 0x01;
  }
  for (const std::vector<std::uint8_t>& candidate : candidates) {
    std::size_t knownReads = 0;
    std::size_t candidateReads = 0;
    const bool same = equalConstantTimeOf(
        known.size(), [&](std::size_t i) { ++knownReads; return known[i]; }, candidate.size(),
        [&](std::size_t i) { ++candidateReads; return candidate[i]; });
    EXPECT_EQ(same, candidate == known);
    EXPECT_EQ(knownReads, known.size());
    EXPECT_EQ(candidateReads, std::min(known.size(), candidate.size()));
  }
}

TEST(Secret, WipeZeroesExactlyItsBytes) {
  std::uint8_t bytes[40];
  std::memset(bytes, 0xA5, sizeof bytes);
  wipe(bytes + 4, 32);
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    EXPECT_EQ(bytes[i], i < 4 || i >= 36 ? 0xA5 : 0) << i;
  }
  std::string text = Hex + Hex;
  const char* at = text.data();
  wipe(text);
  EXPECT_EQ(text, std::string(2 * Hex.size(), '\0'));
  EXPECT_EQ(text.data(), at);
  std::string empty;
  wipe(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(Secret, KeyFileText) {
  struct Case {
    std::string text;
    bool ok;
    std::string key;
  } cases[] = {
      {"0123456789abcdef\n", true, "0123456789abcdef"},
      {"0123456789abcdef \r\n\r\n", true, "0123456789abcdef"},
      {"  leading blanks stay\n", true, "  leading blanks stay"},
      {"0123456789abcde\n", false, ""},
      {"", false, ""},
      {std::string(MaxKeyFileSize, 'k'), true, std::string(MaxKeyFileSize, 'k')},
      {std::string(MaxKeyFileSize + 1, 'k'), false, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> key;
    std::string error;
    EXPECT_EQ(keyFromFileText(c.text, key, error), c.ok) << c.text.size();
    EXPECT_EQ(std::string(key.begin(), key.end()), c.key);
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
    }
  }
}
