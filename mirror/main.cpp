// mirror.exe: the gauge on a second PC. `source` runs on the simulator's PC and sends the
// simulator's data over TCP; `mirror` runs on the gauge's PC and serves it to the gauge there
// as the simulator's own server would. See --help (mirror_options.cpp).
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mirror/mirror_auth.h"
#include "mirror/mirror_frame.h"
#include "mirror/mirror_log.h"
#include "mirror/mirror_options.h"
#include "mirror/net_socket.h"
#include "mirror/roles.h"

namespace {

// Reads at most MaxKeyFileSize + 1 bytes: a larger file is refused, not read whole.
bool readKeyFile(const std::string& path, std::vector<std::uint8_t>& key, std::string& error) {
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
  if (!MirrorFrame::keyFromFileText(text, key, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Mirror::Options options;
  std::string error;
  if (!Mirror::parseOptions(args, options, error)) {
    std::fprintf(stderr, "mirror: %s (see --help)\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(Mirror::helpText(), stdout);
    return 0;
  }
  std::vector<std::uint8_t> key;
  if (!readKeyFile(options.keyFile, key, error)) {
    std::fprintf(stderr, "mirror: %s\n", error.c_str());
    return 2;
  }
  if (!MirrorLog::open(options.logPath)) {
    std::fprintf(stderr, "mirror: can't write the log %s\n", options.logPath.c_str());
    return 2;
  }
  if (!MirrorAuth::start()) {
    MirrorLog::line("no HMAC-SHA256 from the system's cryptography API");
    return 1;
  }
  if (!NetSocket::start(error)) {
    MirrorLog::line("%s", error.c_str());
    return 1;
  }
  return options.role == Mirror::Role::Source ? Mirror::runSource(options, key) : Mirror::runMirror(options, key);
}
