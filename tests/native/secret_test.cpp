// The secret unit's OS-free part: hex text and the secret files' text, the constant-time compare
// (what it answers, and that it reads every byte of the secret whatever the candidate), wiping,
// and the key file's text rules (only what keygen writes is a key).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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

  // What keygen writes: the hex and a line end, which the key file's rules read back as the
  // same bytes.
  std::uint8_t random[KeygenBytes];
  for (std::size_t i = 0; i < KeygenBytes; ++i) random[i] = static_cast<std::uint8_t>(i * 37 + 5);
  const std::string text = fileText(random, KeygenBytes);
  EXPECT_EQ(text.substr(0, 6), "052a4f");
  EXPECT_EQ(text.size(), 2 * KeygenBytes + 2);
  EXPECT_EQ(text.substr(2 * KeygenBytes), "\r\n");
  std::uint8_t key[KeyBytes] = {};
  ASSERT_EQ(keyFromFileText(text, key), KeyFile::Key);
  EXPECT_EQ(std::memcmp(key, random, KeyBytes), 0);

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

namespace {

// A text in UTF-16 (little-endian unless told), a character a unit: what Notepad saves as
// "Unicode" (with its byte-order mark in front).
std::string utf16(const std::string& text, bool bigEndian = false) {
  std::string wide;
  for (char c : text) {
    wide += bigEndian ? std::string(1, '\0') + c : std::string(1, c) + '\0';
  }
  return wide;
}

}  // namespace

// A key file is exactly what keygen writes: 64 lower-case hex digits, blanks and line ends
// around them allowed. Anything else is refused, and the key left zeros.
TEST(Secret, AKeyFileIsWhatKeygenWritesAndNothingElse) {
  const std::string key = Hex + "fedcba9876543210fedcba9876543210";  // 64 digits
  std::uint8_t expected[KeyBytes];
  for (std::size_t i = 0; i < KeyBytes; ++i) {
    expected[i] = static_cast<std::uint8_t>(std::stoi(key.substr(2 * i, 2), nullptr, 16));
  }
  std::string upper = key;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  std::string oneUpper = key;
  oneUpper[10] = 'A';
  const std::string padding(MaxFileSize - key.size() - 2, ' ');

  struct Case {
    const char* name;
    std::string text;
    KeyFile result;
  } cases[] = {
      {"as keygen writes it", key + "\r\n", KeyFile::Key},
      {"bare", key, KeyFile::Key},
      {"Unix line end", key + "\n", KeyFile::Key},
      {"blanks and line ends around it", " \t\r\n" + key + " \r\n\r\n\t", KeyFile::Key},
      {"largest file", padding + key + "\r\n", KeyFile::Key},
      {"a byte too large", padding + " " + key + "\r\n", KeyFile::TooLarge},
      {"UTF-8 mark", "\xEF\xBB\xBF" + key + "\r\n", KeyFile::Utf8Mark},
      {"UTF-16 text with its mark", "\xFF\xFE" + utf16(key + "\r\n"), KeyFile::Utf16Mark},
      {"big-endian UTF-16 with its mark", "\xFE\xFF" + utf16(key + "\r\n", true), KeyFile::Utf16Mark},
      {"UTF-16 text", utf16(key + "\r\n"), KeyFile::NotAKey},
      {"a web gauge's token file", Hex + "\r\n", KeyFile::TokenFile},
      {"63 digits", key.substr(1) + "\r\n", KeyFile::NotAKey},
      {"65 digits", key + "0\r\n", KeyFile::NotAKey},
      {"two keys", key + key, KeyFile::NotAKey},
      {"upper case", upper + "\r\n", KeyFile::NotAKey},
      {"one upper-case digit", oneUpper + "\r\n", KeyFile::NotAKey},
      {"not hex", key.substr(1) + "g", KeyFile::NotAKey},
      {"a blank inside", key.substr(0, 32) + " " + key.substr(32), KeyFile::NotAKey},
      {"a line end inside", key.substr(0, 32) + "\r\n" + key.substr(32), KeyFile::NotAKey},
      {"a NUL after it", key + '\0', KeyFile::NotAKey},
      {"typed", "correct horse battery staple\n", KeyFile::NotAKey},
      {"empty", "", KeyFile::NotAKey},
      {"blanks only", " \r\n", KeyFile::NotAKey},
  };
  for (const Case& c : cases) {
    std::uint8_t got[KeyBytes];
    std::memset(got, 0x5A, sizeof got);
    EXPECT_EQ(keyFromFileText(c.text, got), c.result) << c.name;
    if (c.result == KeyFile::Key) {
      EXPECT_EQ(std::memcmp(got, expected, KeyBytes), 0) << c.name;
    } else {
      EXPECT_EQ(std::count(got, got + KeyBytes, 0), static_cast<std::ptrdiff_t>(KeyBytes)) << c.name;
    }
  }
}

// Each refusal says why; the refusals that no copy of keygen's file can cure send the user to
// keygen, a byte-order mark (keygen's file re-saved) to copy that file again.
TEST(Secret, EachRefusedKeyFileSaysWhyAndWhatToDo) {
  struct Case {
    KeyFile result;
    const char* says;
    bool keygen;
  } cases[] = {
      {KeyFile::TooLarge, "larger than 4096 bytes", true},
      {KeyFile::Utf8Mark, "UTF-8 byte-order mark", false},
      {KeyFile::Utf16Mark, "UTF-16 byte-order mark", false},
      {KeyFile::TokenFile, "web gauge's token file", true},
      {KeyFile::NotAKey, "64 lower-case hex digits", true},
      {KeyFile::CantRead, "can't be read", false},
  };
  for (const Case& c : cases) {
    EXPECT_NE(std::string(keyFileProblem(c.result)).find(c.says), std::string::npos) << keyFileProblem(c.result);
    EXPECT_EQ(keygenHelps(c.result), c.keygen) << c.says;
  }
  EXPECT_FALSE(keygenHelps(KeyFile::Key));
  for (KeyFile mark : {KeyFile::Utf8Mark, KeyFile::Utf16Mark}) {
    EXPECT_NE(std::string(keyFileProblem(mark)).find("Copy the file that `mirror.exe keygen` wrote as it is"),
              std::string::npos);
  }
  EXPECT_NE(std::string(KeygenHint).find("mirror.exe keygen"), std::string::npos);
  EXPECT_NE(std::string(KeygenHint).find("copy that file to the other PC"), std::string::npos);
}
