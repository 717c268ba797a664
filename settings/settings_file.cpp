// File access for the settings: Win32 calls only, the text rules live in settings_text.cpp.
//
// Saving goes through "Tarnivo.ini.new": the text is written and flushed there, and only then
// renamed over "Tarnivo.ini". A full disk, a failed write or a process killed halfway leaves
// the old file whole (at worst a stale "Tarnivo.ini.new", which the next save overwrites).
#include "settings/settings_file.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "settings/settings_text.h"

namespace {

constexpr const char* FileName = "Tarnivo.ini";
constexpr const char* NewFileName = "Tarnivo.ini.new";

// ReadFile takes a 32-bit count; large files are read in pieces of this size.
constexpr DWORD ReadPiece = 1u << 20;

class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() { close(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  // Closes now; false when the close itself fails (a deferred write error can surface here).
  bool close() {
    if (!valid()) return true;
    const BOOL closed = CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return closed != FALSE;
  }

 private:
  HANDLE handle_;
};

// The whole file read into text; false when it can't be opened, sized, held in memory or read.
// Other programs may be writing it (an editor that has it open): it is read as it stands.
bool readWholeFile(std::unique_ptr<char[]>& data, std::size_t& size) {
  ScopedHandle file(CreateFileA(FileName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return false;
  LARGE_INTEGER fileSize;
  if (!GetFileSizeEx(file.get(), &fileSize) || fileSize.QuadPart < 0) return false;
  const auto wanted = static_cast<std::uint64_t>(fileSize.QuadPart);
  if (wanted > SIZE_MAX) return false;  // a 32-bit process can't hold it
  data.reset(new (std::nothrow) char[wanted == 0 ? 1 : static_cast<std::size_t>(wanted)]);
  if (!data) return false;
  size = 0;
  while (size < wanted) {
    const std::uint64_t left = wanted - size;
    const DWORD piece = left < ReadPiece ? static_cast<DWORD>(left) : ReadPiece;
    DWORD got = 0;
    if (!ReadFile(file.get(), data.get() + size, piece, &got, nullptr)) return false;
    if (got == 0) break;  // the file shrank since it was sized: what is there is the file
    size += got;
  }
  return true;
}

bool isReadOnlyOrFolder(const char* name) {
  const DWORD attributes = GetFileAttributesA(name);
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0;
}

// Writes text whole to NewFileName and flushes it to the disk. On any shortfall the partial
// file is removed and the result is false; a name that could not be created (a folder, a file
// another program holds) is not ours and is left alone.
bool writeNewFile(const std::string& text) {
  ScopedHandle file(CreateFileA(NewFileName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return false;
  DWORD written = 0;
  const bool whole = WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written,
                               nullptr) &&
                     written == text.size();
  const bool flushed = whole && FlushFileBuffers(file.get());
  if (file.close() && flushed) return true;
  DeleteFileA(NewFileName);
  return false;
}

}  // namespace

void loadSettings(Settings& settings) {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  if (!readWholeFile(data, size)) size = 0;  // unreadable or no memory: as if empty
  settings = readSettingsText(std::string_view(data ? data.get() : "", size));
}

void saveSettings(const Settings& settings) {
  // A read-only file is the user's way of pinning the settings; a rename could replace it on
  // some systems (Wine does, Windows refuses), so it is left alone explicitly.
  if (isReadOnlyOrFolder(FileName)) return;
  const std::string text = writeSettingsText(settings);
  if (!writeNewFile(text)) return;
  if (!MoveFileExA(NewFileName, FileName, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileA(NewFileName);
  }
}
