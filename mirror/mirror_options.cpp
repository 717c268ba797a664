/*
 * Turns the command line into Options and works out which data items the source sends.
 * parseOptions declares the three commands with handlers that write into the caller's Options,
 * runs the parse, and only then sets the role from the command chosen. sourceItems depends on
 * nothing but the finished Options; parseOptions calls it to refuse a list with more items than a
 * frame may hold. Options are complete only when the outcome is Run.
 */
#include "mirror/mirror_options.h"

#include <algorithm>

#include "version/version.h"
#include "mirror/mirror_frame.h"

namespace Mirror {
namespace {

// Plain text: its times and sizes are not built from constants, so a change to one must be made
// here too.
const char* const Description =
    "The gauge on a second PC. On the simulator's PC, `source` reads data items from the\n"
    "simulator's inter-process server, one exchange and a 1 ms pause after another, and sends\n"
    "the changes to every connected mirror. On the gauge's PC, `mirror` connects to the source and serves the same\n"
    "protocol from the latest values, so the gauge runs there unchanged. The mirror is read-only:\n"
    "the gauge's handshake write is absorbed, any other write is refused, and nothing reaches\n"
    "the simulator. While the source or the network is away the mirror refuses every exchange\n"
    "(the gauge's lamp flickers) and connects again once a second; it does the same once the\n"
    "source's values are older than 750 ms, e.g. while the simulator does not answer.\n"
    "\n"
    "`keygen FILE` writes a new key file (32 random bytes as hex) for both PCs, without showing\n"
    "the key; it never overwrites an existing file. Every frame between source and mirror is\n"
    "authenticated with the key; copy the file to the other PC and keep it private.\n";

const char* const Footer =
    "Numbers are decimal, or hexadecimal with 0x (the web gauge's port: decimal). `mirror.exe\n"
    "COMMAND --help` shows one command's options alone.";

// A whole number in decimal or after 0x, up to `most`.
bool readNumber(const std::string& text, std::uint32_t most, std::uint32_t& value) {
  std::uint64_t parsed = 0;
  if (!CommandLine::readUnsigned(text, most, parsed)) return false;
  // Loses nothing: `most` has 32 bits and bounds what readUnsigned accepts.
  value = static_cast<std::uint32_t>(parsed);
  return true;
}

// Splits at the first colon: 0x2400:8 gives offset 9216 and size 8. On false `item` may be half
// written, so the caller passes a local one.
bool readItem(const std::string& text, ItemSpec& item) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  if (!readNumber(text.substr(0, colon), MirrorFrame::DataAreaSize - 1, item.offset) ||
      !readNumber(text.substr(colon + 1), MirrorFrame::MaxItemSize, item.size) || item.size == 0) {
    return false;
  }
  // Each part was in range alone; the end must be too. In 64 KiB, 0xFFFF:1 ends at the limit and
  // passes, 0xFFFF:2 does not.
  return static_cast<std::uint64_t>(item.offset) + item.size <= MirrorFrame::DataAreaSize;
}

// The options both ends have.
void addCommonOptions(CommandLine::Reader& role, Options& options) {
  role.value("--key", "FILE", CommandLine::textInto(options.keyFile),
             "key file, the same on both PCs: the file `mirror.exe keygen`\n"
             "wrote, copied as it is; any other file is refused)")
      .required();
  role.value(
          "--port", "N",
          [&options](const std::string& value) {
            std::uint32_t port = 0;
            // readNumber sets only the upper limit, so 0 is refused separately.
            if (!readNumber(value, 65535, port) || port == 0) return std::string("a port from 1 to 65535");
            options.port = static_cast<std::uint16_t>(port);
            return std::string();
          },
          "TCP port, the same on both ends")
      .shownDefault(std::to_string(DefaultPort));
  role.value("--log", "FILE", CommandLine::textInto(options.logPath),
             "write the log lines to FILE instead of standard output");
}

}  // namespace

std::string versionText() {
  return "mirror.exe " VEK_VERSION_TEXT " (protocol " + std::to_string(MirrorFrame::ProtocolVersion) + ")";
}

CommandLine::Parsed parseOptions(const std::vector<std::string>& args, Options& options) {
  CommandLine::Reader app("mirror.exe", Description, Footer);
  app.version(versionText());

  // These references are asked again after the parse, so app must keep each command in place while
  // more are added.
  CommandLine::Reader& keygen = app.command("keygen", "write a new key file for both PCs");
  keygen.value("FILE", "", CommandLine::textInto(options.keyFile), "the key file to write; it must not exist yet")
      .required();

  CommandLine::Reader& source = app.command("source", "on the simulator's PC: serve its data to the mirrors");
  addCommonOptions(source, options);
  // The default shown is what listenAddress holds now, so this must come before the parse, which
  // may overwrite it.
  source
      .value("--listen", "ADDRESS", CommandLine::textInto(options.listenAddress),
             "the local address to listen on (0.0.0.0 for every interface)")
      .shownDefault(options.listenAddress);
  source.value(
      "--item", "OFFSET:SIZE",
      [&options](const std::string& value) {
        ItemSpec item{};
        if (!readItem(value, item)) return std::string("OFFSET:SIZE, 1..64 bytes inside 64 KiB");
        // One of the frame's items is the version words.
        if (options.items.size() + 1 >= MirrorFrame::MaxItems) return std::string("too many items: at most 31");
        // With 30 items here the test was 31 >= 32, so this becomes the 31st; the next is refused.
        // Repeated or overlapping items are not looked for.
        options.items.push_back(item);
        return std::string();
      },
      "a data item to mirror (repeatable, up to 31, 1..64 bytes each;\n"
      "default: 0x2400:8 and 0x2500:8, the two propeller speeds)");
  WebPolicy::addOptions(source, options.web);
  source.flag("--hidden", options.hidden,
              "no status window on screen (it shows the simulator link, the\n"
              "mirrors and browsers connected and the web gauge's address as\n"
              "text and as a QR code; closing it ends the source)");

  CommandLine::Reader& mirror = app.command("mirror", "on the gauge's PC: serve the source's data to the gauge");
  addCommonOptions(mirror, options);
  mirror.value("--source", "HOST", CommandLine::textInto(options.sourceHost), "the source PC's IPv4 address or name")
      .required();
  mirror.flag("--hidden", options.hidden, "no status window on screen");

  CommandLine::Parsed parsed = app.parse(args);
  if (parsed.outcome != CommandLine::Outcome::Run) return parsed;
  options.role = keygen.chosen() ? Role::Keygen : source.chosen() ? Role::Source : Role::Mirror;
  // The --item handler can't decide this, as a later option may enable the web gauge or name a
  // speed. 30 items without a speed pass there, but with the web gauge they make 1 + 30 + 2 = 33,
  // over 32.
  if (options.role == Role::Source && sourceItems(options).items.size() > MirrorFrame::MaxItems) {
    return {CommandLine::Outcome::Refused,
            "too many items: the web gauge needs the two speeds beside them (at most 31 items in all)"};
  }
  return parsed;
}

// Keeps the given order, and `speeds` holds indexes into `items`. Without any --item the version
// words are at 0 and the speeds at 1 and 2.
SourceItems sourceItems(const Options& options) {
  SourceItems chosen;
  std::vector<ItemSpec>& items = chosen.items;
  items.push_back(VersionWordsItem);
  items.insert(items.end(), options.items.begin(), options.items.end());
  const std::uint32_t speedOffsets[2] = {Engine1SpeedOffset, Engine2SpeedOffset};
  for (std::size_t engine = 0; engine < 2; ++engine) {
    // Offset and size must both be equal: a longer item that covers the speed is no match. The
    // first of several matches wins.
    const auto found = std::find_if(items.begin(), items.end(), [&](const ItemSpec& item) {
      return item.offset == speedOffsets[engine] && item.size == SpeedSize;
    });
    if (found != items.end()) {
      // An index stays valid when a later push_back moves the items; an iterator would not.
      chosen.speeds[engine] = static_cast<std::size_t>(found - items.begin());
    } else if (options.items.empty() || options.web.enabled) {
      // Read before the push, so it is the new item's index. With items given and the web gauge
      // off, a speed not among them is not added and its index is left as it was.
      chosen.speeds[engine] = items.size();
      items.push_back({speedOffsets[engine], SpeedSize});
    }
  }
  return chosen;
}

}  // namespace Mirror
