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

namespace {

// Whether `length` characters at `text` are exactly 2 * size lower-case hex digits.
bool isHex(const char* text, std::size_t length, std::size_t size) {
  if (length != 2 * size) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (digitValue(text[i]) < 0) return false;
  }
  return true;
}

bool beginsWith(const std::string& text, const char* mark, std::size_t size) {
  return text.size() >= size && text.compare(0, size, mark, size) == 0;
}

}  // namespace

KeyFile keyFromFileText(const std::string& text, std::uint8_t (&key)[KeyBytes]) {
  wipe(key, sizeof key);
  if (text.size() > MaxFileSize) return KeyFile::TooLarge;
  // Checked before anything else: such a file would otherwise be refused as "not a key", which
  // hides that the right key is in it, re-saved by an editor.
  if (beginsWith(text, "\xEF\xBB\xBF", 3)) return KeyFile::Utf8Mark;
  if (beginsWith(text, "\xFF\xFE", 2) || beginsWith(text, "\xFE\xFF", 2)) return KeyFile::Utf16Mark;
  // Blanks and line ends around the digits are an editor's or a copy's, not part of the key.
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && blankOrLineEnd(text[begin])) ++begin;
  while (end > begin && blankOrLineEnd(text[end - 1])) --end;
  const char* digits = text.data() + begin;
  if (isHex(digits, end - begin, KeyBytes)) {
    for (std::size_t i = 0; i < KeyBytes; ++i) {
      key[i] = static_cast<std::uint8_t>(digitValue(digits[2 * i]) << 4 | digitValue(digits[2 * i + 1]));
    }
    return KeyFile::Key;
  }
  // A web gauge's token file (KEYFILE.web-token) lies beside the key file and looks like one.
  if (isHex(digits, end - begin, KeyBytes / 2)) return KeyFile::TokenFile;
  return KeyFile::NotAKey;
}

const char* keyFileProblem(KeyFile result) {
  switch (result) {
    case KeyFile::Key: return "";
    case KeyFile::CantRead: return "can't be read";
    case KeyFile::TooLarge: return "is no key file: it is larger than 4096 bytes";
    case KeyFile::Utf8Mark:
      return "begins with a UTF-8 byte-order mark: an editor has saved it again. Copy the file that "
             "`mirror.exe keygen` wrote as it is, without opening it in an editor";
    case KeyFile::Utf16Mark:
      return "begins with a UTF-16 byte-order mark: an editor has saved it as Unicode text. Copy the "
             "file that `mirror.exe keygen` wrote as it is, without opening it in an editor";
    case KeyFile::TokenFile: return "is a web gauge's token file, not a key file";
    case KeyFile::NotAKey:
      return "is no key file: a key file holds the 64 lower-case hex digits that `mirror.exe keygen` "
             "writes, and nothing else";
  }
  return "is no key file";
}

bool keygenHelps(KeyFile result) {
  return result == KeyFile::TooLarge || result == KeyFile::TokenFile || result == KeyFile::NotAKey;
}

}  // namespace Secret
