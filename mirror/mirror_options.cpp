#include "mirror/mirror_options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "mirror/mirror_frame.h"

namespace Mirror {
namespace {

bool parseNumber(const std::string& text, std::uint64_t most, std::uint32_t& value) {
  if (text.empty() || text.size() > 12 || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0' || parsed > most) return false;
  value = static_cast<std::uint32_t>(parsed);
  return true;
}

bool parseItem(const std::string& text, ItemSpec& item) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  if (!parseNumber(text.substr(0, colon), MirrorFrame::DataAreaSize - 1, item.offset) ||
      !parseNumber(text.substr(colon + 1), MirrorFrame::MaxItemSize, item.size) || item.size == 0) {
    return false;
  }
  return static_cast<std::uint64_t>(item.offset) + item.size <= MirrorFrame::DataAreaSize;
}

}  // namespace

const char* helpText() {
  static const std::string text = std::string(
         "Usage:\n"
         "  mirror.exe keygen FILE\n"
         "  mirror.exe source --key FILE [--listen ADDRESS] [--port N] [--item OFFSET:SIZE]... [--log FILE]\n"
         "                    [--web] [--web-listen ADDRESS] [--web-port N]\n"
         "  mirror.exe mirror --key FILE --source HOST [--port N] [--hidden] [--log FILE]\n"
         "\n"
         "The gauge on a second PC. On the simulator's PC, `source` reads data items from the\n"
         "simulator's inter-process server about every millisecond and sends the changes to every\n"
         "connected mirror. On the gauge's PC, `mirror` connects to the source and serves the same\n"
         "protocol from the latest values, so the gauge runs there unchanged. The mirror is read-only:\n"
         "the gauge's handshake write is absorbed, any other write is refused, and nothing reaches\n"
         "the simulator. While the source or the network is away the mirror refuses every exchange\n"
         "(the gauge's lamp flickers) and connects again once a second; it does the same once the\n"
         "source's values are older than 750 ms, e.g. while the simulator does not answer.\n"
         "\n"
         "`keygen FILE` writes a new key file (32 random bytes as hex) for both PCs, without showing\n"
         "the key; it never overwrites an existing file. Every frame between source and mirror is\n"
         "authenticated with the key; copy the file to the other PC and keep it private.\n"
         "\n"
         "Options:\n"
         "  --key FILE          key file, the same on both PCs (from `mirror.exe keygen`; any file of\n"
         "                      16 to 4096 bytes is taken, trailing line ends and blanks not counted,\n"
         "                      and stretched with PBKDF2, but a typed key is only as strong as it is)\n"
         "  --listen ADDRESS    source: the local address to listen on (default 127.0.0.1; 0.0.0.0\n"
         "                      for every interface)\n"
         "  --source HOST       mirror: the source PC's IPv4 address or name\n"
         "  --port N            TCP port (default 47810)\n"
         "  --item OFFSET:SIZE  source: a data item to mirror (repeatable, up to 31, 1..64 bytes each;\n"
         "                      default: 0x2400:8 and 0x2500:8, the two propeller speeds)\n"
         "  --hidden            mirror: no status window on screen\n"
         "  --log FILE          write the log lines to FILE instead of standard output\n") +
         WebPolicy::helpText() + "  --help              this text\n";
  return text.c_str();
}

bool parseOptions(const std::vector<std::string>& args, Options& options, std::string& error) {
  std::size_t i = 0;
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    options.help = true;
    return true;
  }
  if (args.empty()) {
    error = "say keygen, source or mirror";
    return false;
  }
  if (args[0] == "keygen") {
    options.role = Role::Keygen;
    if (args.size() != 2 || args[1].empty() || args[1][0] == '-') {
      error = args.size() < 2 ? "keygen needs the FILE to write" : "keygen takes one FILE and nothing else";
      return false;
    }
    options.keyFile = args[1];
    return true;
  }
  if (args[0] == "source") {
    options.role = Role::Source;
  } else if (args[0] == "mirror") {
    options.role = Role::Mirror;
  } else {
    error = "unknown role " + args[0];
    return false;
  }
  for (i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      return true;
    }
    const int webArgs = options.role == Role::Source ? WebPolicy::parseOption(args, i, options.web, error) : 0;
    if (webArgs < 0) return false;
    if (webArgs > 0) {
      i += static_cast<std::size_t>(webArgs) - 1;
      continue;
    }
    if (arg == "--hidden") {
      options.hidden = true;
      continue;
    }
    if (i + 1 >= args.size()) {
      error = arg == "--key" || arg == "--listen" || arg == "--source" || arg == "--port" ||
                      arg == "--item" || arg == "--log"
                  ? arg + " needs a value"
                  : "unknown option " + arg;
      return false;
    }
    const std::string& value = args[++i];
    if (arg == "--key") {
      options.keyFile = value;
    } else if (arg == "--listen" && options.role == Role::Source) {
      options.listenAddress = value;
    } else if (arg == "--source" && options.role == Role::Mirror) {
      options.sourceHost = value;
    } else if (arg == "--port") {
      std::uint32_t port = 0;
      if (!parseNumber(value, 65535, port) || port == 0) {
        error = "bad port " + value;
        return false;
      }
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--item" && options.role == Role::Source) {
      ItemSpec item{};
      if (!parseItem(value, item)) {
        error = "bad item " + value + " (OFFSET:SIZE, 1..64 bytes inside 64 KiB)";
        return false;
      }
      if (options.items.size() + 1 >= MirrorFrame::MaxItems) {
        error = "too many items (at most 31)";
        return false;
      }
      options.items.push_back(item);
    } else if (arg == "--log") {
      options.logPath = value;
    } else {
      error = "unknown option " + arg + " for this role";
      return false;
    }
  }
  if (options.keyFile.empty()) {
    error = "--key FILE is needed";
    return false;
  }
  if (sourceItems(options).items.size() > MirrorFrame::MaxItems) {
    error = "too many items: the web gauge needs the two speeds beside them (at most 31 items in all)";
    return false;
  }
  if (options.role == Role::Mirror && options.sourceHost.empty()) {
    error = "--source HOST is needed";
    return false;
  }
  return true;
}

SourceItems sourceItems(const Options& options) {
  SourceItems chosen;
  std::vector<ItemSpec>& items = chosen.items;
  items.push_back(VersionWordsItem);
  items.insert(items.end(), options.items.begin(), options.items.end());
  const std::uint32_t speedOffsets[2] = {Engine1SpeedOffset, Engine2SpeedOffset};
  for (std::size_t engine = 0; engine < 2; ++engine) {
    const auto found = std::find_if(items.begin(), items.end(), [&](const ItemSpec& item) {
      return item.offset == speedOffsets[engine] && item.size == SpeedSize;
    });
    if (found != items.end()) {
      chosen.speeds[engine] = static_cast<std::size_t>(found - items.begin());
    } else if (options.items.empty() || options.web.enabled) {
      chosen.speeds[engine] = items.size();
      items.push_back({speedOffsets[engine], SpeedSize});
    }
  }
  return chosen;
}

}  // namespace Mirror
