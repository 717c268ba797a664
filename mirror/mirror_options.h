// mirror.exe's command line: its roles as commands (keygen FILE, source, mirror), each with its
// options, read through command_line/command_line.h, whose help (mirror.exe --help) is the reference
// for every option. Needs no operating system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "command_line/command_line.h"
#include "simlink/data_items.h"
#include "simlink/sim_protocol.h"
#include "web/web_policy.h"

namespace Mirror {

enum class Role { None, Source, Mirror, Keygen };

struct ItemSpec {
  std::uint32_t offset;
  std::uint32_t size;
};

constexpr std::uint16_t DefaultPort = 47810;
// The version words the source always sends, so the mirror answers the client's handshake with
// the simulator's own.
constexpr ItemSpec VersionWordsItem = {SimProtocol::ServerVersionOffset, SimProtocol::VersionWordsSize};

struct Options {
  Role role = Role::None;
  std::string keyFile;                      // keygen: the file to write
  std::string listenAddress = "127.0.0.1";  // source: loopback unless told otherwise
  std::string sourceHost;                   // mirror
  std::uint16_t port = DefaultPort;
  std::vector<ItemSpec> items;  // source: empty means the two propeller speeds
  std::string logPath;          // empty: standard output
  bool hidden = false;          // source and mirror: no status window on screen
  WebPolicy::Options web;       // source: the web gauge
};

// "mirror.exe 1.00 (protocol 3)": the program's version and its protocol's, which --version
// prints and the log's first line begins with, so that two PCs' logs can be compared.
std::string versionText();

// Reads the arguments after the program name into `options`; or says why not, or gives the
// help or the version that was asked for.
CommandLine::Parsed parseOptions(const std::vector<std::string>& args, Options& options);

// What the source reads: the version words, then the given items or the two speeds (and the
// speeds for the web gauge, if it runs and they are not among the given items); and where the
// two speeds stand among them, for the web gauge.
struct SourceItems {
  static constexpr std::size_t None = static_cast<std::size_t>(-1);
  std::vector<ItemSpec> items;
  std::size_t speeds[2] = {None, None};  // engine 1, engine 2: their index in items, or None
};
SourceItems sourceItems(const Options& options);

}  // namespace Mirror
