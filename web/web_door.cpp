/*
 * Judges the raw bytes of a request and builds the door's refusals, without touching a socket.
 * checkHead runs checkRequestLine first, then asks headLength whether the head has ended; each
 * call scans from the first byte, so the caller passes everything read so far. withoutRange then
 * works on a head found whole that way. Waiting and Shares are plain counters with no lock, so
 * threads that share one must guard it themselves.
 */
#include "web/web_door.h"

#include <cstring>

#include "secret/secret.h"
#include "web/web_policy.h"

namespace WebDoor {
namespace {

// A status not listed gets 503's phrase, so a new refusal needs its case here and in refusalText.
const char* reasonPhrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    default: return "Service Unavailable";
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Whether a header line (from its first byte) is named Range: the name, any case, then the
// colon, with blanks before it allowed (the library would not take such a line as Range; taking
// it out anyway costs nothing).
bool namedRange(const char* line, std::size_t size) {
  static const char name[] = "range";
  std::size_t i = 0;
  for (; i < sizeof name - 1; ++i) {
    // Setting bit 0x20 turns 'R' (0x52) into 'r' (0x72), so both cases match.
    if (i >= size || (line[i] | 0x20) != name[i]) return false;
  }
  while (i < size && isBlank(line[i])) ++i;
  // The colon must follow at once or after blanks: "Ranges:" is not taken for Range.
  return i < size && line[i] == ':';
}

}  // namespace

Verdict checkRequestLine(const char* bytes, std::size_t size, const std::string& token) {
  const void* newline = size == 0 ? nullptr : std::memchr(bytes, '\n', size);
  if (newline == nullptr) {
    // The limit counts only while no newline has come: a line that ends on the last allowed byte
    // is still judged.
    if (size >= WebPolicy::MaxRequestBytes) return {Step::Refuse, 414, "request line too long"};
    return {Step::Wait, 0, ""};
  }
  std::size_t length = static_cast<std::size_t>(static_cast<const char*>(newline) - bytes);
  if (length > 0 && bytes[length - 1] == '\r') --length;
  const std::string line(bytes, length);
  // METHOD SP TARGET SP VERSION: only the first two matter here; the library reads the rest.
  const std::size_t methodEnd = line.find(' ');
  // Without a first space npos is carried over, since npos + 1 would wrap to 0 and search from the
  // start.
  const std::size_t targetEnd = methodEnd == std::string::npos ? methodEnd : line.find(' ', methodEnd + 1);
  if (methodEnd == 0 || targetEnd == std::string::npos || targetEnd == methodEnd + 1) {
    return {Step::Refuse, 400, "malformed request line"};
  }
  if (line.compare(0, methodEnd, "GET") != 0) return {Step::Refuse, 405, "not a GET"};
  const std::string target = line.substr(methodEnd + 1, targetEnd - methodEnd - 1);
  // The token is the target's first segment, whole: what follows it is the library's to read
  // (and WebPolicy::answer's to judge again, from the path the library decoded).
  if (target[0] != '/') return {Step::Refuse, 403, "no token"};
  // For "/abc/gauge.css" segmentEnd is 4 and the segment "abc"; "/abc?x" gives the same, and
  // "/abc" runs to the end.
  const std::size_t segmentEnd = target.find_first_of("/?#", 1);
  const std::string segment = target.substr(1, segmentEnd == std::string::npos ? std::string::npos : segmentEnd - 1);
  // An empty token refuses everyone; otherwise the target "/", whose segment is empty, would match
  // it.
  if (token.empty() || !Secret::equalConstantTime(token, segment)) return {Step::Refuse, 403, "no token"};
  return {Step::Admit, 0, ""};
}

Verdict checkHead(const std::string& bytes, const std::string& token) {
  const Verdict line = checkRequestLine(bytes.data(), bytes.size(), token);
  // A refusal or a wait passes through unchanged. The whole head is looked for before the size is
  // tested, so one that exactly fills the limit is admitted.
  if (line.step != Step::Admit || headLength(bytes) != 0) return line;
  if (bytes.size() >= WebPolicy::MaxRequestBytes) return {Step::Refuse, 431, "request head too large"};
  return {Step::Wait, 0, ""};
}

// In "GET / HTTP/1.1\r\n\r\n" the first newline is at 15, the next line starts at 16 and is the
// bare CRLF, so the length is 18.
std::size_t headLength(const std::string& bytes) {
  std::size_t lineStart = bytes.find('\n');
  while (lineStart != std::string::npos) {
    ++lineStart;
    if (bytes.compare(lineStart, 2, "\r\n") == 0) return lineStart + 2;
    lineStart = bytes.find('\n', lineStart);
  }
  return 0;
}

std::string withoutRange(const std::string& head) {
  std::size_t lineStart = head.find('\n');
  if (lineStart == std::string::npos) return head;
  ++lineStart;
  std::string kept = head.substr(0, lineStart);  // the request line stays whatever it says
  while (lineStart < head.size()) {
    const std::size_t newline = head.find('\n', lineStart);
    // A last line without a newline runs to the end of the text, so each turn moves forward and
    // the loop ends.
    const std::size_t lineEnd = newline == std::string::npos ? head.size() : newline + 1;
    if (!namedRange(head.data() + lineStart, lineEnd - lineStart)) kept.append(head, lineStart, lineEnd - lineStart);
    lineStart = lineEnd;
  }
  return kept;
}

// Built once, on the first call, and shared by reference from then on. The policy bars inline
// scripts and styles, so the page must load them from its own files.
const std::vector<std::pair<std::string, std::string>>& answerHeaders() {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
      {"Referrer-Policy", "no-referrer"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"Cache-Control", "no-store"},
  };
  return headers;
}

const char* refusalText(int status) {
  switch (status) {
    case 301:
      return "Moved to the page's address.\n";
    case 400:
      return "Bad request.\n";
    case 403:
      return "Forbidden: open the address that mirror.exe showed when it started; it holds the access token.\n";
    case 404:
      return "Not found.\n";
    case 405:
      return "Only GET is served here.\n";
    case 408:
      return "The request did not come in time.\n";
    case 414:
      return "The request line is too long.\n";
    case 431:
      return "The request's head is too large.\n";
    default:
      return "Too many browsers are connected; try again later.\n";
  }
}

std::string refusal(int status) {
  const std::string body = refusalText(status);
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  for (const auto& header : answerHeaders()) text += header.first + ": " + header.second + "\r\n";
  // HTTP requires a 405 to name the methods that are allowed.
  if (status == 405) text += "Allow: GET\r\n";
  text += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
  return text;
}

Waiting::Room Waiting::room(const std::string& address) const {
  // The address's own limit comes first: at 16 of its own with 64 in all, a newcomer is refused
  // rather than pushing out another's connection.
  if (from(address) >= MaxWaitingPerAddress) return Room::AddressFull;
  return total_ >= MaxWaiting ? Room::DropOldest : Room::Yes;
}

// Checks no limit itself: ask room first, under the same lock, or two threads may both take the
// last place.
void Waiting::add(const std::string& address) {
  ++perAddress_[address];
  ++total_;
}

void Waiting::remove(const std::string& address) {
  const auto found = perAddress_.find(address);
  // An unknown address changes nothing, which keeps total_ equal to the sum of the per-address
  // counts.
  if (found == perAddress_.end()) return;
  --total_;
  // Erased at zero, so the map holds only addresses with a connection waiting and addresses()
  // counts just those.
  if (--found->second == 0) perAddress_.erase(found);
}

std::size_t Waiting::from(const std::string& address) const {
  const auto found = perAddress_.find(address);
  return found == perAddress_.end() ? 0 : found->second;
}

bool Shares::take(const std::string& address) {
  // A new address starts at 0 here.
  unsigned& held = held_[address];
  if (held >= MaxWorkersPerAddress) return false;
  ++held;
  return true;
}

// Call it once for each take that returned true; after a refused take it would free a share that
// another request still holds.
void Shares::give(const std::string& address) {
  const auto found = held_.find(address);
  if (found == held_.end()) return;
  if (--found->second == 0) held_.erase(found);
}

std::size_t Shares::of(const std::string& address) const {
  const auto found = held_.find(address);
  return found == held_.end() ? 0 : found->second;
}

}  // namespace WebDoor
