// Secrets, the part that needs no operating system: the mirror's key and the web gauge's token
// as text, the compare that tells nothing by its timing, and wiping. Random bytes and the files
// secrets live in are secret_win.h's. Unit tested natively and in the 32-bit run.
//
// A secret file (what `mirror.exe keygen` and the web gauge write) holds the secret's bytes as
// lower-case hex and a line end. A key file is exactly what keygen writes, KeyBytes random bytes:
// nothing a person typed or an editor re-saved is taken as a key, so a key can't be guessed and
// no table of guesses serves more than one installation (keyFromFileText).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

// The key: what `mirror.exe keygen` writes, this many random bytes, as a secret file.
constexpr std::size_t KeyBytes = 32;
constexpr std::size_t KeygenBytes = KeyBytes;

// What a key file's text is. Every result but Key says why the file is refused.
enum class KeyFile {
  Key,          // KeyBytes as 2 * KeyBytes lower-case hex digits, blanks and line ends around them
  CantRead,     // (readKeyFile only) no such file, no access, or reading it failed
  TooLarge,     // more than MaxFileSize bytes
  Utf8Mark,     // begins with UTF-8's byte-order mark: an editor saved the file again
  Utf16Mark,    // begins with a UTF-16 byte-order mark: an editor saved it as Unicode text
  TokenFile,    // a web gauge's token file (16 bytes as 32 lower-case hex digits)
  NotAKey,      // anything else: typed, another length, upper case, other characters, UTF-16
};

// Reads a key file's text into `key`. `key` is zeros unless the result is Key. Makes no copy of
// the text.
KeyFile keyFromFileText(const std::string& text, std::uint8_t (&key)[KeyBytes]);

// Why a key file is refused, as the end of a sentence that begins with its path ("" for Key).
const char* keyFileProblem(KeyFile result);

// Whether the user should be told to make a key file with keygen (KeygenHint): for every
// refusal but a byte-order mark (whose message says to copy keygen's file again) and a file
// that could not be read.
bool keygenHelps(KeyFile result);

// The line that tells the user how to get a key file both ends take.
constexpr char KeygenHint[] =
    "make a key file with `mirror.exe keygen FILE` and copy that file to the other PC as it is "
    "(on a USB stick or a file share, never retyped)";

}  // namespace Secret
