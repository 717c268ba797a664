#include "secret/secret_win.h"

#include <windows.h>

#include <bcrypt.h>

namespace Secret {
namespace {

enum class Bounded { Read, CantOpen, CantRead };

// Reads at most `limit` bytes of the file at `path` into `text`. On CantRead `text` is wiped and
// empty; otherwise the caller wipes it.
Bounded readBounded(const std::string& path, std::size_t limit, std::string& text) {
  text.clear();
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Bounded::CantOpen;
  text.assign(limit, '\0');
  std::size_t total = 0;
  bool failed = false;
  while (total < text.size()) {
    DWORD got = 0;
    if (!ReadFile(file, &text[total], static_cast<DWORD>(text.size() - total), &got, nullptr)) {
      failed = true;
      break;
    }
    if (got == 0) break;
    total += got;
  }
  CloseHandle(file);
  if (failed) {
    // What was read is no file's whole text.
    wipe(text);
    text.clear();
    return Bounded::CantRead;
  }
  text.resize(total);  // past `total` the buffer holds the zeros it started with
  return Bounded::Read;
}

}  // namespace

bool randomBytes(std::uint8_t* bytes, std::size_t size) {
  return BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
}

KeyFile readKeyFile(const std::string& path, std::uint8_t (&key)[KeyBytes], std::string& error) {
  wipe(key, sizeof key);
  std::string text;
  if (readBounded(path, MaxFileSize + 1, text) != Bounded::Read) {
    wipe(text);
    error = "can't read the key file " + path;
    return KeyFile::CantRead;
  }
  const KeyFile result = keyFromFileText(text, key);
  wipe(text);
  if (result != KeyFile::Key) error = path + " " + keyFileProblem(result);
  return result;
}

HexFile readHexFile(const std::string& path, std::uint8_t* bytes, std::size_t size) {
  std::string text;
  switch (readBounded(path, MaxFileSize + 1, text)) {
    case Bounded::CantOpen: return HexFile::CantOpen;
    case Bounded::CantRead: return HexFile::CantRead;
    case Bounded::Read: break;
  }
  const bool ok = text.size() <= MaxFileSize && bytesFromFileText(text, bytes, size);
  wipe(text);
  return ok ? HexFile::Read : HexFile::NotHex;
}

NewFile writeNewFile(const std::string& path, const std::uint8_t* bytes, std::size_t size,
                     unsigned long& systemError) {
  systemError = 0;
  // CREATE_NEW: a file of that name, another run's or the user's, is never replaced.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    systemError = GetLastError();
    return systemError == ERROR_FILE_EXISTS || systemError == ERROR_ALREADY_EXISTS ? NewFile::Exists
                                                                                   : NewFile::CantCreate;
  }
  std::string text = fileText(bytes, size);
  DWORD written = 0;
  bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0;
  if (!ok) systemError = GetLastError();
  if (written != text.size()) ok = false;
  // On disk before it counts as written: a machine that goes down right after must not leave an
  // empty or partial secret file behind, which the next start would refuse or take as a key.
  if (ok && !FlushFileBuffers(file)) {
    ok = false;
    systemError = GetLastError();
  }
  wipe(text);
  CloseHandle(file);
  if (!ok) {
    DeleteFileA(path.c_str());
    return NewFile::CantWrite;
  }
  return NewFile::Written;
}

}  // namespace Secret
