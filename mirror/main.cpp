// mirror.exe: the gauge on a second PC. `source` runs on the simulator's PC and sends the
// simulator's data over TCP; `mirror` runs on the gauge's PC and serves it to the gauge there
// as the simulator's own server would; `keygen` writes a key file for both. See --help
// (mirror_options.cpp).
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mirror/mirror_auth.h"
#include "mirror/mirror_log.h"
#include "mirror/mirror_options.h"
#include "mirror/mirror_trace.h"
#include "mirror/roles.h"
#include "net/net_socket.h"
#include "secret/secret_win.h"

namespace {

// The key file's bytes, the key both ends use, for the whole run: its one owner wipes it as the
// process ends, whichever way main returns.
struct KeyOwner {
  Mirror::Key key = {};
  KeyOwner() = default;
  KeyOwner(const KeyOwner&) = delete;
  KeyOwner& operator=(const KeyOwner&) = delete;
  ~KeyOwner() { Secret::wipe(key, sizeof key); }
};
static_assert(sizeof(Mirror::Key) == Secret::KeyBytes, "the session's key is the key file's bytes");

// Writes a new key file; never overwrites one, never shows the key.
int keygen(const std::string& path) {
  std::uint8_t random[Secret::KeygenBytes];
  if (!Secret::randomBytes(random, sizeof random)) {
    std::fprintf(stderr, "mirror: no random bytes from the system's cryptography API\n");
    return 1;
  }
  unsigned long error = 0;
  const Secret::NewFile written = Secret::writeNewFile(path, random, sizeof random, error);
  Secret::wipe(random, sizeof random);
  switch (written) {
    case Secret::NewFile::Written:
      std::printf("mirror: wrote a new key to %s; copy it to the other PC and keep it private\n", path.c_str());
      return 0;
    case Secret::NewFile::Exists:
      std::fprintf(stderr, "mirror: %s exists already; it is left as it is (remove it first for a new key)\n",
                   path.c_str());
      return 2;
    case Secret::NewFile::CantCreate:
      std::fprintf(stderr, "mirror: can't create %s (error %lu)\n", path.c_str(), error);
      return 2;
    case Secret::NewFile::CantWrite:
      break;
  }
  std::fprintf(stderr, "mirror: can't write %s\n", path.c_str());
  return 1;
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

  // Static: the roles' threads may still use it while the process ends.
  static KeyOwner owner;
  Mirror::Key& key = owner.key;
  const Secret::KeyFile read = Secret::readKeyFile(options.keyFile, key, error);
  if (read != Secret::KeyFile::Key) {
    std::fprintf(stderr, "mirror: %s\n", error.c_str());
    if (Secret::keygenHelps(read)) std::fprintf(stderr, "mirror: %s\n", Secret::KeygenHint);
    return 2;
  }
  if (!MirrorLog::open(options.logPath)) {
    std::fprintf(stderr, "mirror: can't write the log %s\n", options.logPath.c_str());
    return 2;
  }
  // First, so that two PCs' logs can be compared: which program and protocol each end ran.
  MirrorLog::line("%s as %s", Mirror::versionText().c_str(), options.role == Mirror::Role::Source ? "source" : "mirror");
  MIRROR_TRACE_START();
  if (!Net::start(error)) {
    MirrorLog::line("%s", error.c_str());
    MirrorLog::close();
    return 1;
  }
  const int code = options.role == Mirror::Role::Source ? Mirror::runSource(options, key) : Mirror::runMirror(options, key);
  MirrorLog::close();
  return code;
}
