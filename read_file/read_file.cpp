/*
 * Gathers a file's bytes in pieces of up to 64 KiB until a read yields none, so its size is never
 * needed beforehand.
 */
#include "read_file/read_file.h"

#include <windows.h>

std::optional<std::string> readWholeFile(const std::string& path) {
  // Without FILE_SHARE_WRITE the open would fail while another program holds the file for writing.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  return bytes;
}
