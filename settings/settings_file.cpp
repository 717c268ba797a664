// File access for the settings: Win32 calls only, the text rules live in settings_text.cpp.
//
// Saving writes the text and flushes it to a new file beside "Tarnivo.ini", named for this
// process ("Tarnivo.ini.<pid>-<n>.new"), then puts it in place with ReplaceFileA, which keeps the
// old file's attributes and security. A full disk or a failed write leaves the old file as it
// was; two gauges saving in the same folder never touch each other's new
// file, and a stale leftover of any name never blocks a save. Where no new file can be made
// beside it (a folder that refuses new files) but the file itself can be written, the text is
// written into the file in place.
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
// New files tried per save before giving up on writing beside the file: a name may be taken by
// a leftover of a process that had the same id (a folder, or a read-only file).
constexpr int NewFileAttempts = 8;
// Attributes of the old file that the new one takes over. ReplaceFileA does this on Windows;
// Wine's does not, so the new file is created with them.
constexpr DWORD KeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                 FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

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
// Other programs may be writing it (an editor that has it open): it is read as it stands. Delete
// sharing lets another gauge replace the file meanwhile; this one still reads the old text.
bool readWholeFile(std::unique_ptr<char[]>& data, std::size_t& size) {
  ScopedHandle file(CreateFileA(FileName, GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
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

// The full path of a name in the current folder; empty if it can't be had.
std::string fullPath(const std::string& name) {
  char path[MAX_PATH];
  const DWORD length = GetFullPathNameA(name.c_str(), MAX_PATH, path, nullptr);
  if (length == 0 || length >= MAX_PATH) return std::string();
  return std::string(path, length);
}

// Writes text whole from the start of an open file, cuts the file there and flushes it.
bool writeWhole(HANDLE file, const std::string& text) {
  DWORD written = 0;
  return WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size() && SetEndOfFile(file) && FlushFileBuffers(file);
}

// A new file of this process's own beside the settings file, and the name the old file is
// moved aside to while the new one takes its place.
struct NewFile {
  std::string name;
  std::string aside;
};

// Writes text whole to a new file with the given attributes. Returns false when no new file
// could be created; otherwise created is set, and written tells whether the text went in whole
// (a partial file is removed). Names taken by anything else are passed over and left alone.
bool writeNewFile(const std::string& text, DWORD attributes, NewFile& newFile, bool& written) {
  const std::string stem =
      std::string(FileName) + "." + std::to_string(GetCurrentProcessId()) + "-";
  for (int attempt = 0; attempt < NewFileAttempts; ++attempt) {
    newFile.name = stem + std::to_string(attempt) + ".new";
    newFile.aside = stem + std::to_string(attempt) + ".old";
    if (GetFileAttributesA(newFile.aside.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
    ScopedHandle file(CreateFileA(newFile.name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  attributes, nullptr));
    if (!file.valid()) continue;
    written = writeWhole(file.get(), text);
    if (!file.close()) written = false;
    if (!written) DeleteFileA(newFile.name.c_str());
    return true;
  }
  return false;
}

// Puts the new file in the settings file's place, keeping the old file's attributes and
// security when there is one. False leaves the new file where it is and the old one (if any)
// under its name.
//
// The old file is moved aside to a name of our own and then deleted. Given no such name,
// Wine's ReplaceFileA moves the old file to a temporary name it makes itself ("rf*.tmp") and
// leaves that file behind when the move fails (another program holds the file, or another
// gauge has just replaced it).
bool replaceWith(const NewFile& newFile) {
  // Wine's ReplaceFileA fails with ERROR_DIRECTORY when given bare names.
  const std::string target = fullPath(FileName);
  const std::string replacement = fullPath(newFile.name);
  const std::string aside = fullPath(newFile.aside);
  if (target.empty() || replacement.empty() || aside.empty()) return false;
  if (ReplaceFileA(target.c_str(), replacement.c_str(), aside.c_str(), 0, nullptr, nullptr)) {
    DeleteFileA(newFile.aside.c_str());
    return true;
  }
  // The old file may have been moved aside before the new one failed to move in
  // (ERROR_UNABLE_TO_MOVE_REPLACEMENT_2): it goes back, unless its name was taken meanwhile.
  if (GetFileAttributesA(newFile.aside.c_str()) != INVALID_FILE_ATTRIBUTES &&
      !MoveFileExA(newFile.aside.c_str(), FileName, 0)) {
    DeleteFileA(newFile.aside.c_str());
  }
  // No file to replace (there was none, or another gauge is just replacing it): the new file
  // simply takes the name.
  if (GetFileAttributesA(FileName) == INVALID_FILE_ATTRIBUTES &&
      GetLastError() == ERROR_FILE_NOT_FOUND) {
    return MoveFileExA(newFile.name.c_str(), FileName, MOVEFILE_WRITE_THROUGH) != FALSE;
  }
  return false;
}

// Writes the text into the existing file itself; for a folder where no new file can be made.
// Opened without sharing, as the file's one writer; a file that another program holds, or that
// can't be written, is left as it is.
void writeInPlace(const std::string& text) {
  ScopedHandle file(CreateFileA(FileName, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.valid()) writeWhole(file.get(), text);
}

}  // namespace

void loadSettings(Settings& settings) {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  if (!readWholeFile(data, size)) size = 0;  // unreadable or no memory: as if empty
  settings = readSettingsText(std::string_view(data ? data.get() : "", size));
}

void saveSettings(const Settings& settings) {
  const DWORD existing = GetFileAttributesA(FileName);
  const bool exists = existing != INVALID_FILE_ATTRIBUTES;
  // A read-only file is the user's way of pinning the settings; a rename could replace it on
  // some systems (Wine does, Windows refuses), so it is left alone explicitly.
  if (exists && (existing & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) return;
  const std::string text = writeSettingsText(settings);
  const DWORD kept = exists ? existing & KeptAttributes : 0;
  NewFile newFile;
  bool written = false;
  if (!writeNewFile(text, kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL, newFile, written)) {
    // Nothing new can be made beside the file (a folder that refuses new files): saving in
    // place risks a torn file if the write fails, but never saving at all is worse.
    if (exists) writeInPlace(text);
    return;
  }
  if (written && !replaceWith(newFile)) DeleteFileA(newFile.name.c_str());
}
