#include "secret/secret_win.h"

#include <windows.h>

#include <bcrypt.h>
#include <sddl.h>

#include <vector>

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

// A security descriptor for a new secret file: a protected access list (the folder's inheritable
// entries don't apply) granting full access to this process's user, SYSTEM and the
// Administrators, and nothing to anyone else. Empty, with the failing call's error, when it
// can't be made.
class OwnerOnly {
 public:
  OwnerOnly() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      error_ = GetLastError();
      return;
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // Whole pointers, so that the TOKEN_USER in it is aligned.
    std::vector<void*> user(size / sizeof(void*) + 1);
    char* sidText = nullptr;
    if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size) ||
        !ConvertSidToStringSidA(static_cast<TOKEN_USER*>(static_cast<void*>(user.data()))->User.Sid, &sidText)) {
      error_ = GetLastError();
    }
    CloseHandle(token);
    if (sidText == nullptr) return;
    // FA: all file access rights; SY: SYSTEM; BA: the built-in Administrators; P: protected.
    const std::string sddl = std::string("D:P(A;;FA;;;") + sidText + ")(A;;FA;;;SY)(A;;FA;;;BA)";
    LocalFree(sidText);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor_,
                                                              nullptr)) {
      error_ = GetLastError();
      descriptor_ = nullptr;
    }
  }
  ~OwnerOnly() {
    if (descriptor_ != nullptr) LocalFree(descriptor_);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;

  PSECURITY_DESCRIPTOR descriptor() const { return descriptor_; }
  unsigned long error() const { return error_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  unsigned long error_ = 0;
};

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
  // Without it the file would take the folder's inherited entries, which in a folder like
  // C:\Vek let every local user read it: no secret file is made readable by others.
  const OwnerOnly ownerOnly;
  if (ownerOnly.descriptor() == nullptr) {
    systemError = ownerOnly.error();
    return NewFile::CantCreate;
  }
  SECURITY_ATTRIBUTES security = {sizeof security, ownerOnly.descriptor(), FALSE};
  // CREATE_NEW: a file of that name, another run's or the user's, is never replaced.
  HANDLE file =
      CreateFileA(path.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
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

Token readOrMakeToken(const std::string& path, std::uint8_t* bytes, std::size_t size) {
  if (!path.empty()) {
    switch (readHexFile(path, bytes, size)) {
      case HexFile::Read: return Token::Read;
      case HexFile::NotHex: return Token::NotHex;
      case HexFile::CantRead: return Token::CantRead;
      case HexFile::CantOpen: break;  // none yet: a new one
    }
  }
  if (!randomBytes(bytes, size)) return Token::NoRandom;
  unsigned long systemError = 0;
  if (path.empty() || writeNewFile(path, bytes, size, systemError) != NewFile::Written) return Token::MadeNotKept;
  return Token::Made;
}

}  // namespace Secret
