// Secrets, the part that needs no operating system: the mirror's key and the web gauge's token
// as text, the compare that tells nothing by its timing, and wiping. Random bytes and the files
// secrets live in are secret_win.h's. Unit tested natively and in the 32-bit run.
//
// A secret file (what `mirror.exe keygen` and the web gauge write) holds the secret's bytes as
// lower-case hex and a line end. The key file takes more than that: any bytes at all, for a key
// that someone typed (keyFromFileText).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Secret {

// Overwrites `size` bytes at `data` with zeros in a way the compiler keeps (a secret's last use).
void wipe(void* data, std::size_t size);
void wipe(std::string& text);

// The bytes as lower-case hex.
std::string hexText(const std::uint8_t* bytes, std::size_t size);

// The text of a new secret file: hexText and a line end.
std::string fileText(const std::uint8_t* bytes, std::size_t size);

// Reads a secret file's text back: exactly 2 * size lower-case hex digits, then at most blanks
// and line ends. `bytes` is left as it was when the text is anything else.
bool bytesFromFileText(const std::string& text, std::uint8_t* bytes, std::size_t size);

// The compare's loop over any two byte sources (callables giving the byte at an index), so that
// a test can see what it reads; equalConstantTime below is this over memory. Every byte of the
// known secret is read, against the candidate's byte at the same place or a zero past the
// candidate's end, and the differences are gathered without a branch on them: the time depends
// on the secret's length alone, not on where the first difference lies nor on how long the
// candidate is.
template <typename KnownAt, typename CandidateAt>
bool equalConstantTimeOf(std::size_t knownSize, KnownAt knownAt, std::size_t candidateSize, CandidateAt candidateAt) {
  volatile unsigned difference = knownSize == candidateSize ? 0u : 1u;
  for (std::size_t i = 0; i < knownSize; ++i) {
    const unsigned other = i < candidateSize ? static_cast<unsigned>(candidateAt(i)) : 0u;
    difference = difference | (static_cast<unsigned>(knownAt(i)) ^ other);
  }
  return difference == 0;
}

// Whether `candidate` is the `known` secret, byte for byte and of the same length.
bool equalConstantTime(const std::uint8_t* known, std::size_t knownSize, const std::uint8_t* candidate,
                       std::size_t candidateSize);
bool equalConstantTime(const std::string& known, const std::string& candidate);

// Any secret file is read up to this size; a larger one is refused, not read whole.
constexpr std::size_t MaxFileSize = 4096;

// The key file: its bytes are the key, with trailing line ends and blanks dropped (an editor's
// final newline is not part of the key). At least MinKeySize and at most MaxKeyFileSize bytes.
constexpr std::size_t MinKeySize = 16;
constexpr std::size_t MaxKeyFileSize = MaxFileSize;
bool keyFromFileText(const std::string& text, std::vector<std::uint8_t>& key, std::string& error);

// What `mirror.exe keygen` writes: this many random bytes, as a secret file.
constexpr std::size_t KeygenBytes = 32;

}  // namespace Secret
