#include "secret/secret.h"

namespace Secret {
namespace {

constexpr char Digits[] = "0123456789abcdef";

// The value of a lower-case hex digit, or -1.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool blankOrLineEnd(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void appendHex(std::string& text, const std::uint8_t* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(Digits[bytes[i] >> 4]);
    text.push_back(Digits[bytes[i] & 15]);
  }
}

}  // namespace

void wipe(void* data, std::size_t size) {
  volatile std::uint8_t* bytes = static_cast<volatile std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
}

void wipe(std::string& text) {
  if (!text.empty()) wipe(&text[0], text.size());
}

std::string hexText(const std::uint8_t* bytes, std::size_t size) {
  std::string text;
  text.reserve(2 * size);
  appendHex(text, bytes, size);
  return text;
}

std::string fileText(const std::uint8_t* bytes, std::size_t size) {
  std::string text;
  // Room for the line end too: appending it must not move the text and leave a copy behind.
  text.reserve(2 * size + 2);
  appendHex(text, bytes, size);
  text += "\r\n";
  return text;
}

bool bytesFromFileText(const std::string& text, std::uint8_t* bytes, std::size_t size) {
  const std::size_t length = 2 * size;
  if (text.size() < length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (digitValue(text[i]) < 0) return false;
  }
  for (std::size_t i = length; i < text.size(); ++i) {
    if (!blankOrLineEnd(text[i])) return false;
  }
  // Checked whole first, so that a bad text leaves `bytes` as it was.
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(digitValue(text[2 * i]) << 4 | digitValue(text[2 * i + 1]));
  }
  return true;
}

bool equalConstantTime(const std::uint8_t* known, std::size_t knownSize, const std::uint8_t* candidate,
                       std::size_t candidateSize) {
  return equalConstantTimeOf(
      knownSize, [known](std::size_t i) { return known[i]; }, candidateSize,
      [candidate](std::size_t i) { return candidate[i]; });
}

bool equalConstantTime(const std::string& known, const std::string& candidate) {
  return equalConstantTimeOf(
      known.size(), [&known](std::size_t i) { return static_cast<unsigned char>(known[i]); }, candidate.size(),
      [&candidate](std::size_t i) { return static_cast<unsigned char>(candidate[i]); });
}

bool keyFromFileText(const std::string& text, std::vector<std::uint8_t>& key, std::string& error) {
  key.clear();
  if (text.size() > MaxKeyFileSize) {
    error = "the key file is larger than 4096 bytes";
    return false;
  }
  std::size_t end = text.size();
  while (end > 0 && blankOrLineEnd(text[end - 1])) --end;
  if (end < MinKeySize) {
    error = "the key file holds fewer than 16 bytes of key";
    return false;
  }
  key.assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end));
  return true;
}

}  // namespace Secret
