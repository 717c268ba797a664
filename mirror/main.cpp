// mirror.exe: the gauge on a second PC. `source` runs on the simulator's PC and sends the
// simulator's data over TCP; `mirror` runs on the gauge's PC and serves it to the gauge there
// as the simulator's own server would; `keygen` writes a key file for both. See --help
// (mirror_options.cpp).
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mirror/mirror_auth.h"
#include "mirror/mirror_frame.h"
#include "mirror/mirror_log.h"
#include "mirror/mirror_options.h"
#include "mirror/mirror_trace.h"
#include "mirror/net_socket.h"
#include "mirror/roles.h"

namespace {

// The stretched key, for the whole run.
Mirror::Key key;

// Reads at most MaxKeyFileSize + 1 bytes: a larger file is refused, not read whole. Every copy of
// the key file's bytes but `fileKey` is wiped before returning.
bool readKeyFile(const std::string& path, std::vector<std::uint8_t>& fileKey, std::string& error) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = "can't read the key file " + path;
    return false;
  }
  std::string text(MirrorFrame::MaxKeyFileSize + 1, '\0');
  DWORD got = 0;
  DWORD total = 0;
  while (total < text.size() &&
         ReadFile(file, &text[total], static_cast<DWORD>(text.size() - total), &got, nullptr) && got != 0) {
    total += got;
  }
  CloseHandle(file);
  text.resize(total);
  fileKey.reserve(MirrorFrame::MaxKeyFileSize);  // no reallocation leaves a copy behind
  const bool ok = MirrorFrame::keyFromFileText(text, fileKey, error);
  MirrorFrame::wipe(&text[0], text.size());
  if (!ok) error = path + ": " + error;
  return ok;
}

// Writes a new key file; never overwrites one, never shows the key.
int keygen(const std::string& path) {
  std::uint8_t random[MirrorFrame::KeygenBytes];
  if (!MirrorAuth::random(random, sizeof random)) {
    std::fprintf(stderr, "mirror: no random bytes from the system's cryptography API\n");
    return 1;
  }
  std::string text = MirrorFrame::keyFileText(random);
  MirrorFrame::wipe(random, sizeof random);
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    MirrorFrame::wipe(&text[0], text.size());
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
      std::fprintf(stderr, "mirror: %s exists already; it is left as it is (remove it first for a new key)\n",
                   path.c_str());
    } else {
      std::fprintf(stderr, "mirror: can't create %s (error %lu)\n", path.c_str(), error);
    }
    return 2;
  }
  DWORD written = 0;
  const bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size() && FlushFileBuffers(file);
  CloseHandle(file);
  MirrorFrame::wipe(&text[0], text.size());
  if (!ok) {
    DeleteFileA(path.c_str());
    std::fprintf(stderr, "mirror: can't write %s\n", path.c_str());
    return 1;
  }
  std::printf("mirror: wrote a new key to %s; copy it to the other PC and keep it private\n", path.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Mirror::Options options;
  const CommandLine::Parsed parsed = Mirror::parseOptions(args, options);
  if (parsed.outcome != CommandLine::Outcome::Run) return CommandLine::finish(parsed, "mirror");
  std::string error;
  if (!MirrorAuth::start()) {
    std::fprintf(stderr, "mirror: no HMAC-SHA256 from the system's cryptography API\n");
    return 1;
  }
  if (options.role == Mirror::Role::Keygen) return keygen(options.keyFile);

  std::vector<std::uint8_t> fileKey;
  if (!readKeyFile(options.keyFile, fileKey, error)) {
    std::fprintf(stderr, "mirror: %s\n", error.c_str());
    return 2;
  }
  const bool stretched = MirrorAuth::stretch(fileKey, key);
  MirrorFrame::wipe(fileKey.data(), fileKey.size());
  if (!stretched) {
    std::fprintf(stderr, "mirror: the system's cryptography API could not derive the key\n");
    return 1;
  }
  if (!MirrorLog::open(options.logPath)) {
    std::fprintf(stderr, "mirror: can't write the log %s\n", options.logPath.c_str());
    return 2;
  }
  MIRROR_TRACE_START();
  if (!NetSocket::start(error)) {
    MirrorLog::line("%s", error.c_str());
    MirrorLog::close();
    return 1;
  }
  const int code = options.role == Mirror::Role::Source ? Mirror::runSource(options, key) : Mirror::runMirror(options, key);
  MirrorFrame::wipe(key, sizeof key);
  MirrorLog::close();
  return code;
}
