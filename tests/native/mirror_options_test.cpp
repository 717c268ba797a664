/*
 * Checks how a command line becomes Options and how those become the list of items a source reads.
 * Each line is split into words for parseOptions, which returns an outcome (Refused, Run, Help or
 * Version) with its text and fills the Options. sourceItems then puts the version words ahead of
 * the given items, adds the two speeds where they are needed and says at which index each speed
 * stands. The list may hold 32 items, so the room for given ones depends on the web gauge.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "version/version.h"
#include "mirror/mirror_options.h"

using namespace Mirror;

namespace {

// Empty words are skipped, so repeated spaces do no harm and an empty line gives no words at all.
// There is no quoting: a value cannot hold a space.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t space = line.find(' ', at);
    const std::size_t end = space == std::string::npos ? line.size() : space;
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Gives distinct items of 8 bytes, each with a leading space so that they can be appended to a
// line: items(2) is " --item 0:8 --item 8:8". Even 32 of them end at offset 256, well below the
// speeds at 0x2400 and 0x2500, so none is taken for a speed.
std::string items(int count) {
  std::string line;
  for (int i = 0; i < count; ++i) line += " --item " + std::to_string(i * 8) + ":8";
  return line;
}

}  // namespace

// Command lines that are refused, each with the words its error must carry.
TEST(MirrorOptions, RefusesBadCommandLines) {
  // Several numbers are there to catch wrapping. 4294967297 is 2^32 + 1 and would pass as port 1
  // if cut to 32 bits, and the long run of nines does not fit in 64. Item 0xFFFC:8 would end at
  // 0x10004, past 0x10000, while the end of 0xFFFFFFFF:8 would wrap to 7. The version words take
  // one of the 32 places, so 32 given items make 33; with --web the speeds count too, and 1 + 30 +
  // 2 is again 33.
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {"", "say keygen, source or mirror"},
      {"keygen", "FILE is required"},
      {"keygen a b", "unexpected argument b"},
      {"keygen --key a", "unknown option --key"},
      {"server --key k", "unknown command server"},
      {"source", "--key is required"},
      {"source --key", "--key needs a value"},
      {"mirror --key k", "--source is required"},
      {"mirror --key k --source", "--source needs a value"},
      {"source --key k --bogus", "unknown option --bogus"},
      {"source --key k --bogus x", "unknown option --bogus"},
      {"source --key k stray", "unexpected argument stray"},
      {"source --key k source", "unexpected argument source"},
      // Options of the other role.
      {"source --key k --source 10.0.0.1", "unknown option --source for source (an option of mirror)"},
      {"mirror --key k --source h --listen 0.0.0.0", "unknown option --listen for mirror (an option of source)"},
      {"mirror --key k --source h --item 0x2400:8", "unknown option --item for mirror"},
      // Ports: 1 .. 65535, decimal or after 0x; a bad one is refused whatever follows it.
      {"source --key k --port 0", "bad value for --port: \"0\""},
      {"source --key k --port 65536", "bad value for --port"},
      {"source --key k --port 4294967297", "bad value for --port"},
      {"source --key k --port -1", "bad value for --port"},
      {"source --key k --port +80", "bad value for --port"},
      {"source --key k --port 80x", "bad value for --port"},
      {"source --key k --port 0x", "bad value for --port"},
      {"source --key k --port 99999999999999999999", "bad value for --port"},
      {"mirror --key k --source h --port x --port 80", "bad value for --port: \"x\""},
      // Items: OFFSET:SIZE, 1 .. 64 bytes, inside the 64 KiB data area.
      {"source --key k --item 0x2400", "bad value for --item"},
      {"source --key k --item 0x2400:0", "bad value for --item"},
      {"source --key k --item 0x2400:65", "bad value for --item"},
      {"source --key k --item 0x10000:1", "bad value for --item"},
      {"source --key k --item 0xFFFC:8", "bad value for --item"},
      {"source --key k --item 0xFFFFFFFF:8", "bad value for --item"},
      {"source --key k --item :8", "bad value for --item"},
      {"source --key k --item 0x2400:", "bad value for --item"},
      {"source --key k --item -1:8", "bad value for --item"},
      {"source --key k" + items(32), "too many items"},
      // The web gauge: the source's only, and its speeds need room among the items.
      {"mirror --key k --source h --web", "unknown option --web"},
      {"mirror --key k --source h --web-port 8080", "unknown option --web-port for mirror"},
      {"source --key k --web-port 0", "bad value for --web-port"},
      {"source --key k --web-port 65536", "bad value for --web-port"},
      {"source --key k --web-listen", "--web-listen needs a value"},
      {"source --key k --web" + items(30), "too many items"},
  };
  for (const Case& c : cases) {
    Options options;
    const CommandLine::Parsed parsed = parseOptions(words(c.line), options);
    EXPECT_EQ(parsed.outcome, CommandLine::Outcome::Refused) << c.line;
    EXPECT_NE(parsed.text.find(c.error), std::string::npos) << c.line << " -> " << parsed.text;
  }
}

TEST(MirrorOptions, AcceptsEachRolesOptionsAtTheirLimits) {
  // Here the values sit at the edge of what is allowed: 0xFFC0:64 ends exactly at 0x10000, and 31
  // given items with the version words make 32. The items column counts those on the line, so
  // --web alone leaves it at 0: the speeds join later, in sourceItems.
  struct Case {
    std::string line;
    Role role;
    std::string listen;
    std::string host;
    std::uint16_t port;
    std::size_t items;
    bool hidden;
  } cases[] = {
      {"source --key k", Role::Source, "127.0.0.1", "", DefaultPort, 0, false},
      {"source --key k --listen 0.0.0.0 --port 1", Role::Source, "0.0.0.0", "", 1, 0, false},
      {"source --hidden --key k --web", Role::Source, "127.0.0.1", "", DefaultPort, 0, true},
      {"source --key k --port 65535 --item 0xFFC0:64 --item 0:1", Role::Source, "127.0.0.1", "",
       65535, 2, false},
      {"source --key k" + items(31), Role::Source, "127.0.0.1", "", DefaultPort, 31, false},
      {"mirror --key k --source 192.168.1.20", Role::Mirror, "127.0.0.1", "192.168.1.20",
       DefaultPort, 0, false},
      {"mirror --hidden --key k --source pc --port 0x1F90", Role::Mirror, "127.0.0.1", "pc", 8080,
       0, true},
      {"keygen k", Role::Keygen, "127.0.0.1", "", DefaultPort, 0, false},
  };
  for (const Case& c : cases) {
    Options options;
    const CommandLine::Parsed parsed = parseOptions(words(c.line), options);
    ASSERT_EQ(parsed.outcome, CommandLine::Outcome::Run) << c.line << " -> " << parsed.text;
    EXPECT_EQ(options.role, c.role) << c.line;
    EXPECT_EQ(options.keyFile, "k") << c.line;
    EXPECT_EQ(options.listenAddress, c.listen) << c.line;
    EXPECT_EQ(options.sourceHost, c.host) << c.line;
    EXPECT_EQ(options.port, c.port) << c.line;
    EXPECT_EQ(options.items.size(), c.items) << c.line;
    EXPECT_EQ(options.hidden, c.hidden) << c.line;
  }
}

TEST(MirrorOptions, HelpNeedsNothingElse) {
  // The source and mirror lines lack the required --key and still give Help, so a request for help
  // must win over the check for missing options.
  for (const std::string line : {"--help", "-h", "source --help", "mirror --port 0x1 -h"}) {
    Options options;
    EXPECT_EQ(parseOptions(words(line), options).outcome, CommandLine::Outcome::Help) << line;
  }
}

// --version names the program's version and its protocol's, before any command and whatever
// follows it; the log's first line begins with the same words.
TEST(MirrorOptions, VersionNamesTheProtocolToo) {
  // The protocol number is written out, so raising it in the program means changing this line too.
  EXPECT_EQ(versionText(), "mirror.exe " VEK_VERSION_TEXT " (protocol 3)");
  for (const std::string line : {"--version", "--version source", "--version keygen", "--version --bogus"}) {
    Options options;
    const CommandLine::Parsed parsed = parseOptions(words(line), options);
    EXPECT_EQ(parsed.outcome, CommandLine::Outcome::Version) << line;
    EXPECT_EQ(parsed.text, versionText()) << line;
  }
}

// The program's help is the reference for every role's options, with the roles explained; a
// role's help shows that role's options alone.
TEST(MirrorOptions, HelpListsEveryRolesOptions) {
  Options options;
  const std::string help = parseOptions({"--help"}, options).text;
  for (const char* text : {"keygen", "--key FILE", "--listen ADDRESS", "--source HOST", "--port N", "47810",
                           "--item OFFSET:SIZE", "--hidden", "--log FILE", "--web", "--web-listen ADDRESS",
                           "--web-port N", "47811", "The mirror is read-only", "never overwrites"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text << " in\n" << help;
  }
  const std::string mirrorHelp = parseOptions({"mirror", "--help"}, options).text;
  EXPECT_NE(mirrorHelp.find("--source HOST"), std::string::npos) << mirrorHelp;
  // --item belongs to the source, so finding it here would mean that options are not being sorted
  // by role.
  EXPECT_EQ(mirrorHelp.find("--item"), std::string::npos) << mirrorHelp;
}

// The source always reads the version words first, then the items given or the two speeds.
TEST(MirrorOptions, SourceItemsStartWithTheVersionWords) {
  Options options;
  // With no items given and no web gauge, the two speeds are the default. speeds holds their
  // indexes in items, hence 1 and 2, after the version words at 0.
  std::vector<ItemSpec> read = sourceItems(options).items;
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].offset, VersionWordsItem.offset);
  EXPECT_EQ(read[0].size, VersionWordsItem.size);
  EXPECT_EQ(read[1].offset, 0x2400u);
  EXPECT_EQ(read[1].size, 8u);
  EXPECT_EQ(read[2].offset, 0x2500u);
  EXPECT_EQ(read[2].size, 8u);
  EXPECT_EQ(sourceItems(options).speeds[0], 1u);
  EXPECT_EQ(sourceItems(options).speeds[1], 2u);

  // A given item replaces the default speeds, so speeds must say None for both, and whoever uses
  // the indexes has to test for that first.
  options.items = {{0x0BE0, 4}};
  read = sourceItems(options).items;
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].offset, VersionWordsItem.offset);
  EXPECT_EQ(read[1].offset, 0x0BE0u);
  EXPECT_EQ(read[1].size, 4u);
  EXPECT_EQ(sourceItems(options).speeds[0], SourceItems::None);
  EXPECT_EQ(sourceItems(options).speeds[1], SourceItems::None);
}

// With the web gauge on, the source reads the two speeds whatever items it is given.
TEST(MirrorOptions, TheWebGaugeGetsTheSpeedsAmongTheItems) {
  Options options;
  // One item and 28 more make 29 given; with the version words and two speeds that is exactly 32,
  // the most allowed. --web itself is left out: the other two web options turn the gauge on
  // without it.
  CommandLine::Parsed parsed =
      parseOptions(words("source --key k --web-listen 0.0.0.0 --web-port 8080 --item 0x0BE0:4" + items(28)), options);
  ASSERT_EQ(parsed.outcome, CommandLine::Outcome::Run) << parsed.text;
  EXPECT_TRUE(options.web.enabled);
  EXPECT_EQ(options.web.listenAddress, "0.0.0.0");
  EXPECT_EQ(options.web.port, 8080);
  std::vector<ItemSpec> read = sourceItems(options).items;
  ASSERT_EQ(read.size(), 32u);
  EXPECT_EQ(read[1].offset, 0x0BE0u);
  EXPECT_EQ(read[30].offset, 0x2400u);
  EXPECT_EQ(read[30].size, 8u);
  EXPECT_EQ(read[31].offset, 0x2500u);
  EXPECT_EQ(read[31].size, 8u);

  // Speeds given among the items are not read twice; without --web nothing is added.
  options = Options();
  parsed = parseOptions(words("source --key k --web --item 0x2500:8"), options);
  ASSERT_EQ(parsed.outcome, CommandLine::Outcome::Run) << parsed.text;
  EXPECT_EQ(options.web.listenAddress, "127.0.0.1");
  EXPECT_EQ(options.web.port, 47811);
  // Of the speeds, 0x2500 was given, so just 0x2400 is added, behind it. speeds keeps its own
  // order: entry 0 is still the one at 0x2400, now at index 2.
  read = sourceItems(options).items;
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[1].offset, 0x2500u);
  EXPECT_EQ(read[2].offset, 0x2400u);
  // The web gauge finds each speed where it stands.
  EXPECT_EQ(sourceItems(options).speeds[0], 2u);
  EXPECT_EQ(sourceItems(options).speeds[1], 1u);
  options.web.enabled = false;
  EXPECT_EQ(sourceItems(options).items.size(), 2u);
}
