/*
 * Makes the web gauge's decisions as plain functions of their arguments, sharing no changeable
 * state, only a constant table of names. A request's method and path go through answer, and the
 * Resource it yields is what contentType turns into a header value. For a stream, msUntilNextEvent
 * gives the wait, while streamPrologue and eventText build the exact text to send. addOptions
 * differs: it registers callbacks that fill the caller's Options when they are run.
 */
#include "web/web_policy.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "command_line/command_line.h"
#include "secret/secret.h"

namespace WebPolicy {
namespace {

struct NamedResource {
  const char* name;  // after the token's folder
  Resource resource;
};

// The whole set of names that can be served: answer compares them exactly, case included. The
// empty name is the page, since nothing follows the slash in "/TOKEN/".
constexpr NamedResource Resources[] = {
    {"", Resource::Page},
    {"gauge.css", Resource::Style},
    {"gauge.mjs", Resource::Script},
    {"dial_angle.mjs", Resource::AngleRule},
    {"face.png", Resource::Face},
    {"blades.png", Resource::Blades},
    {"bezel.png", Resource::Bezel},
    {"lamp.png", Resource::Lamp},
    {"glow.png", Resource::Glow},
    {"stream", Resource::Stream},
};

// The length and digit checks come first, so signs, spaces and hex are refused and strtoul sees at
// most 99999, which can't overflow. "00080" gives 80; "0" and "65536" fail. On failure `port`
// keeps its value.
bool parsePort(const std::string& text, std::uint16_t& port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
  if (value == 0 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// JSON has no NaN or infinity, so printing one would make the whole event unparsable.
void appendNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);  // every double reads back as itself
  out += text;
}

}  // namespace

// The callbacks hold `options` by reference, so it must outlive their use. They return an error
// text, or an empty string once the value is stored.
void addOptions(CommandLine::Reader& reader, Options& options) {
  reader.flag("--web", options.enabled,
              "also serve the gauge to web browsers (a tablet beside the\n"
              "screen): one page and a live stream of the two speeds, on\n"
              "127.0.0.1 port 47811 unless told otherwise; the address to open,\n"
              "with its access token, is shown once at start");
  reader
      .value(
          "--web-listen", "ADDRESS",
          [&options](const std::string& value) {
            if (value.empty()) return std::string("empty");
            options.listenAddress = value;
            options.enabled = true;
            return std::string();
          },
          "the web gauge's local address (0.0.0.0 for the LAN); implies --web")
      .shownDefault(options.listenAddress);
  reader
      .value(
          "--web-port", "N",
          [&options](const std::string& value) {
            // parsePort writes only on success, so a refused value changes neither the port nor
            // `enabled`.
            if (!parsePort(value, options.port)) return std::string("a port from 1 to 65535, in decimal");
            options.enabled = true;
            return std::string();
          },
          "the web gauge's TCP port; implies --web")
      .shownDefault(std::to_string(options.port));
}

// The token is checked before the name, so a request without it gets 403 whether or not the name
// exists.
Answer answer(const std::string& method, const std::string& path, const std::string& token) {
  if (method != "GET") return {405, Resource::None, false};
  // "/TOKEN/name": the token is the first segment, compared whole.
  if (path.size() < 2 || path[0] != '/') return {403, Resource::None, false};
  const std::size_t slash = path.find('/', 1);
  // For "/abc/gauge.css" the slash is at 4, so this takes 3 characters, "abc"; for "/abc" it takes
  // all the rest.
  const std::string segment = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  // Compared in time that tells a guesser nothing about how near it came.
  if (token.empty() || !Secret::equalConstantTime(token, segment)) return {403, Resource::None, false};
  // Without the final slash a browser would resolve relative names against the root and lose the
  // token's folder.
  if (slash == std::string::npos) return {301, Resource::None, true};
  const std::string name = path.substr(slash + 1);
  for (const NamedResource& named : Resources) {
    if (name == named.name) return {200, named.resource, false};
  }
  return {404, Resource::None, false};
}

const char* contentType(Resource resource) {
  switch (resource) {
    case Resource::Page:
      return "text/html; charset=utf-8";
    case Resource::Style:
      return "text/css; charset=utf-8";
    case Resource::Script:
    case Resource::AngleRule:
      return "text/javascript; charset=utf-8";
    case Resource::Face:
    case Resource::Blades:
    case Resource::Bezel:
    case Resource::Lamp:
    case Resource::Glow:
      return "image/png";
    case Resource::Stream:
      return "text/event-stream";
    case Resource::None:
      break;
  }
  return "text/plain; charset=utf-8";
}

long msUntilNextEvent(bool changed, long sinceLastEventMs) {
  // At 10 ms since the last event, a change is due in 6 ms, but an unchanged state in 490; a wait
  // must be worked out again when a change arrives.
  const long due = changed ? MinEventIntervalMs : KeepaliveMs;
  return sinceLastEventMs >= due ? 0 : due - sinceLastEventMs;
}

std::string eventText(double speed1, double speed2, bool linkUp) {
  std::string text = "data: {\"speed1\":";
  appendNumber(text, speed1);
  text += ",\"speed2\":";
  appendNumber(text, speed2);
  // The blank line ends the event; without it the browser would not dispatch it.
  text += linkUp ? ",\"up\":true}\n\n" : ",\"up\":false}\n\n";
  return text;
}

std::string streamPrologue() {
  return "retry: " + std::to_string(ReconnectMs) + "\n\n";
}

std::vector<std::string> tabletHosts(const std::string& listenAddress, const std::vector<std::string>& interfaceAddresses) {
  if (listenAddress != "0.0.0.0" && listenAddress != "::") {
    // Only an IPv6 address holds a colon; the brackets keep its colons apart from the one before a
    // port.
    if (listenAddress.find(':') != std::string::npos) return {"[" + listenAddress + "]"};
    return {listenAddress};
  }
  const auto startsWith = [](const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; };
  std::vector<std::string> hosts;
  std::vector<std::string> linkLocal;
  for (const std::string& address : interfaceAddresses) {
    if (address.empty() || startsWith(address, "127.") || startsWith(address, "0.")) continue;
    // Duplicates are dropped and the system's order is kept within each list. A link-local, a LAN
    // and a loopback address, in that order, come out as LAN, then link-local.
    std::vector<std::string>& to = startsWith(address, "169.254.") ? linkLocal : hosts;
    if (std::find(to.begin(), to.end(), address) == to.end()) to.push_back(address);
  }
  hosts.insert(hosts.end(), linkLocal.begin(), linkLocal.end());
  if (hosts.empty()) hosts.emplace_back("127.0.0.1");
  return hosts;
}

}  // namespace WebPolicy
