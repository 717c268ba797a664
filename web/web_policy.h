// The web gauge's rules, apart from any socket: its options, the token, which request gets
// which answer, when a browser's next event is due and what it says. Needs no operating system,
// so it is unit tested natively and in the 32-bit run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace CommandLine {
class Reader;
}

namespace WebPolicy {

constexpr std::uint16_t DefaultPort = 47811;
constexpr std::size_t TokenBytes = 16;               // 128 random bits
constexpr std::size_t TokenLength = 2 * TokenBytes;  // as lower-case hex in the URL

// Bounds. A browser holds one stream and fetches seven small files once.
constexpr unsigned MaxStreams = 16;             // browsers connected at once
constexpr unsigned ShortRequestWorkers = 4;     // beside the streams: the page and its files
constexpr std::size_t MaxRequestBytes = 4096;   // request line and headers of one connection
constexpr unsigned RequestDeadlineMs = 3000;    // the whole request, however it trickles in
constexpr unsigned WriteTimeoutMs = 2000;       // a browser that takes nothing this long goes
constexpr int StreamSendBufferBytes = 4096;

// Timing of a stream.
constexpr long MinEventIntervalMs = 16;  // at most one event a display frame (60 Hz)
constexpr long KeepaliveMs = 500;        // the state again when nothing changed
constexpr long ReconnectMs = 1000;       // the browser's retry delay, sent on the stream

struct Options {
  bool enabled = false;
  std::string listenAddress = "127.0.0.1";  // loopback unless told otherwise
  std::uint16_t port = DefaultPort;
  // Where the token is kept from run to run, so that a browser's address stays good; made there
  // on the first start. Empty: a new token each start.
  std::string tokenFile;
};

// Adds the web gauge's options (--web, --web-listen, --web-port) to a program's option reader
// (command_line/command_line.h), to be read into `options`.
void addOptions(CommandLine::Reader& reader, Options& options);

enum class Resource { None, Page, Style, Script, AngleRule, Face, Blades, Bezel, Lamp, Glow, Stream };

struct Answer {
  int status;             // 200, or the refusal
  Resource resource;      // with 200: what to send
  bool redirectToPage;    // 301 to the page's own address (the token's folder, with its slash)
};

// What a request gets: only GET of the page's own paths under the token's folder. `token` is
// the token's bytes as lower-case hex (Secret::hexText); an empty one (none made) lets nothing
// through.
Answer answer(const std::string& method, const std::string& path, const std::string& token);

// The Content-Type of a resource.
const char* contentType(Resource resource);

// Milliseconds until a stream's next event is due (0: now). An event waits for a change, or
// sends the state again after KeepaliveMs; never two within MinEventIntervalMs.
long msUntilNextEvent(bool changed, long sinceLastEventMs);

// One Server-Sent Event with the two speeds and the link state. Speeds that are not finite
// go as null.
std::string eventText(double speed1, double speed2, bool linkUp);

// What a stream starts with: the browser's retry delay.
std::string streamPrologue();

// The hosts a tablet can open the page at, best first, for a server on `listenAddress`: that
// address itself (an IPv6 one in brackets), or when it listens on every interface (0.0.0.0,
// ::) this PC's IPv4 addresses from `interfaceAddresses` (dotted, in the system's order) less
// loopback ones, which a tablet would take for its own, and with link-local ones (169.254/16,
// what an interface without a DHCP answer takes) last. 127.0.0.1 when none is left.
std::vector<std::string> tabletHosts(const std::string& listenAddress, const std::vector<std::string>& interfaceAddresses);

}  // namespace WebPolicy
