#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "command_line/command_line.h"
#include "web/web_policy.h"

using namespace WebPolicy;

namespace {

const std::string Token = "0123456789abcdef0123456789abcdef";

}  // namespace

// Only GET of the page's own paths, under the token's folder; everything else is refused.
TEST(WebPolicy, AnswersOnlyGetOfThePagesPathsUnderTheToken) {
  struct Case {
    std::string method;
    std::string path;
    int status;
    Resource resource;
  } cases[] = {
      {"GET", "/" + Token + "/", 200, Resource::Page},
      {"GET", "/" + Token + "/gauge.css", 200, Resource::Style},
      {"GET", "/" + Token + "/gauge.mjs", 200, Resource::Script},
      {"GET", "/" + Token + "/dial_angle.mjs", 200, Resource::AngleRule},
      {"GET", "/" + Token + "/face.png", 200, Resource::Face},
      {"GET", "/" + Token + "/blades.png", 200, Resource::Blades},
      {"GET", "/" + Token + "/bezel.png", 200, Resource::Bezel},
      {"GET", "/" + Token + "/lamp.png", 200, Resource::Lamp},
      {"GET", "/" + Token + "/glow.png", 200, Resource::Glow},
      {"GET", "/" + Token + "/stream", 200, Resource::Stream},
      {"GET", "/" + Token, 301, Resource::None},  // to the page's folder
      // Without the token, or with a wrong one.
      {"GET", "/", 403, Resource::None},
      {"GET", "", 403, Resource::None},
      {"GET", "/stream", 403, Resource::None},
      {"GET", "/face.png", 403, Resource::None},
      {"GET", "/0123456789abcdef0123456789abcdee/", 403, Resource::None},   // last character
      {"GET", "/1123456789abcdef0123456789abcdef/", 403, Resource::None},   // first character
      {"GET", "/0123456789ABCDEF0123456789ABCDEF/", 403, Resource::None},   // case
      {"GET", "/" + Token + "0/", 403, Resource::None},                     // longer
      {"GET", "/" + Token.substr(0, 31) + "/", 403, Resource::None},        // shorter
      {"GET", "//" + Token + "/", 403, Resource::None},
      {"GET", "/x/" + Token + "/", 403, Resource::None},
      // Paths outside the page.
      {"GET", "/" + Token + "/index.html", 404, Resource::None},
      {"GET", "/" + Token + "/../", 404, Resource::None},
      {"GET", "/" + Token + "/face.png/", 404, Resource::None},
      {"GET", "/" + Token + "//", 404, Resource::None},
      {"GET", "/" + Token + "/stream?x", 404, Resource::None},
      {"GET", "/" + Token + "/" + Token + "/", 404, Resource::None},
      // Any other method, whatever the path.
      {"POST", "/" + Token + "/", 405, Resource::None},
      {"POST", "/" + Token + "/stream", 405, Resource::None},
      {"HEAD", "/" + Token + "/", 405, Resource::None},
      {"PUT", "/" + Token + "/face.png", 405, Resource::None},
      {"DELETE", "/", 405, Resource::None},
      {"OPTIONS", "/" + Token + "/", 405, Resource::None},
      {"get", "/" + Token + "/", 405, Resource::None},
  };
  for (const Case& c : cases) {
    const Answer got = answer(c.method, c.path, Token);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(got.resource, c.resource) << c.method << " " << c.path;
    EXPECT_EQ(got.redirectToPage, c.status == 301) << c.method << " " << c.path;
  }
  // No token made (yet): nothing is served.
  EXPECT_EQ(answer("GET", "//", "").status, 403);
  EXPECT_EQ(answer("GET", "/", "").status, 403);
}

// An event waits for a change, at most one a display frame, or repeats the state every
// KeepaliveMs.
TEST(WebPolicy, NextEventIsPacedToOneADisplayFrameWithAKeepalive) {
  struct Case {
    bool changed;
    long since;
    long wait;
  } cases[] = {
      {true, 0, 16},   {true, 5, 11},   {true, 15, 1},    {true, 16, 0},   {true, 1000, 0},
      {false, 0, 500}, {false, 16, 484}, {false, 499, 1}, {false, 500, 0}, {false, 100000, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(msUntilNextEvent(c.changed, c.since), c.wait) << c.changed << " " << c.since;
  }
}

// Each speed reads back as the very double it was; what is not a number goes as null.
TEST(WebPolicy, EventsCarryTheSpeedsExactly) {
  EXPECT_EQ(eventText(2100.0, 2110.5, true), "data: {\"speed1\":2100,\"speed2\":2110.5,\"up\":true}\n\n");
  EXPECT_EQ(eventText(std::nan(""), -std::numeric_limits<double>::infinity(), false),
            "data: {\"speed1\":null,\"speed2\":null,\"up\":false}\n\n");
  for (double speed : {0.1, -0.0, 1499.9, 1e300, -2147483648.9, 5e-324}) {
    const std::string text = eventText(speed, 0.0, true);
    const std::size_t at = text.find(':', text.find("speed1")) + 1;
    const double back = std::strtod(text.c_str() + at, nullptr);
    EXPECT_EQ(std::signbit(back), std::signbit(speed)) << text;
    EXPECT_EQ(back, speed) << text;
  }
  EXPECT_EQ(streamPrologue(), "retry: 1000\n\n");
}

// The web gauge's options, read by a reader that has no others: each sets what it names and
// turns the web gauge on; a bad or missing value, or any other option, is refused by name.
TEST(WebPolicy, ReadsItsOptions) {
  struct Case {
    std::vector<std::string> args;
    bool accepted;
    bool enabled;
    std::string listen;
    std::uint16_t port;
    std::string error;
  } cases[] = {
      {{}, true, false, "127.0.0.1", DefaultPort, ""},
      {{"--web"}, true, true, "127.0.0.1", DefaultPort, ""},
      {{"--web-listen", "0.0.0.0"}, true, true, "0.0.0.0", DefaultPort, ""},
      {{"--web-port", "8080"}, true, true, "127.0.0.1", 8080, ""},
      {{"--web-port", "65535"}, true, true, "127.0.0.1", 65535, ""},
      {{"--web-port=1"}, true, true, "127.0.0.1", 1, ""},
      {{"--listen", "0.0.0.0"}, false, false, "127.0.0.1", DefaultPort, "unknown option --listen"},
      {{"--webby"}, false, false, "127.0.0.1", DefaultPort, "unknown option --webby"},
      {{"--web-port"}, false, false, "127.0.0.1", DefaultPort, "--web-port needs a value"},
      {{"--web-listen", ""}, false, false, "127.0.0.1", DefaultPort, "bad value for --web-listen: \"\" (empty)"},
      {{"--web-port", "0"}, false, false, "127.0.0.1", DefaultPort, "bad value for --web-port: \"0\""},
      {{"--web-port", "65536"}, false, false, "127.0.0.1", DefaultPort, "bad value for --web-port"},
      {{"--web-port", "0x50"}, false, false, "127.0.0.1", DefaultPort, "bad value for --web-port"},
      {{"--web-port", "-80"}, false, false, "127.0.0.1", DefaultPort, "bad value for --web-port"},
      {{"--web-port", "123456"}, false, false, "127.0.0.1", DefaultPort, "bad value for --web-port"},
  };
  for (const Case& c : cases) {
    const std::string line = c.args.empty() ? "(none)" : c.args[0];
    CommandLine::Reader reader("test", "");
    Options options;
    addOptions(reader, options);
    const CommandLine::Parsed parsed = reader.parse(c.args);
    EXPECT_EQ(parsed.outcome, c.accepted ? CommandLine::Outcome::Run : CommandLine::Outcome::Refused) << line;
    EXPECT_EQ(options.enabled, c.enabled) << line;
    EXPECT_EQ(options.listenAddress, c.listen) << line;
    EXPECT_EQ(options.port, c.port) << line;
    EXPECT_NE(parsed.text.find(c.error), std::string::npos) << line << " -> " << parsed.text;
  }
}

// The address a tablet is shown: the one listened on, or on every interface this PC's own
// addresses, never a loopback one while another exists.
TEST(WebPolicy, ATabletIsShownAnAddressItCanOpen) {
  using Hosts = std::vector<std::string>;
  struct Case {
    std::string listen;
    Hosts interfaces;
    Hosts shown;
  } cases[] = {
      {"127.0.0.1", {"192.168.1.20"}, {"127.0.0.1"}},
      {"192.168.1.20", {"10.0.0.5", "192.168.1.20"}, {"192.168.1.20"}},
      {"fe80::1", {"192.168.1.20"}, {"[fe80::1]"}},
      // Every interface: loopback (as a host name often resolves to) goes, in any position.
      {"0.0.0.0", {"127.0.1.1", "192.168.1.20"}, {"192.168.1.20"}},
      {"0.0.0.0", {"192.168.1.20", "127.0.0.1", "10.0.0.5"}, {"192.168.1.20", "10.0.0.5"}},
      {"::", {"127.0.0.1", "10.0.0.5"}, {"10.0.0.5"}},
      // Link-local after the others; each address once; nothing unusable.
      {"0.0.0.0", {"169.254.3.4", "192.168.1.20", "192.168.1.20", "0.0.0.0", ""}, {"192.168.1.20", "169.254.3.4"}},
      {"0.0.0.0", {"169.254.3.4"}, {"169.254.3.4"}},
      // Nothing but loopback, or nothing at all: this PC's own loopback address.
      {"0.0.0.0", {"127.0.1.1"}, {"127.0.0.1"}},
      {"0.0.0.0", {}, {"127.0.0.1"}},
  };
  for (const Case& c : cases) {
    std::string line = c.listen;
    for (const std::string& address : c.interfaces) line += " " + address;
    EXPECT_EQ(tabletHosts(c.listen, c.interfaces), c.shown) << line;
  }
}
