// The web gauge's door: what the server decides about a connection before any worker of its
// own takes it, apart from any socket. A new connection has HeadMs to send its request's whole
// head (the request line and its header lines), and only a GET whose path starts with the
// token's folder goes on to a worker, and only once its head is whole: so no worker ever waits
// on a client, one that holds the token included. A request line that is refused gets a short
// refusal from the door as soon as it is whole. Meanwhile the connections at the door wait in a
// budget of their own, bounded in all and per address, and each address gets only its share of
// the workers; refusals are logged at a bounded rate. It also takes the Range lines out of a
// request's head: the page's files are served whole and only once.
//
// Needs no operating system, so it is unit tested natively and in the 32-bit run. The sockets,
// the accept loop and the workers are web_gauge.cpp's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "web/web_policy.h"

namespace WebDoor {

constexpr unsigned HeadMs = 300;              // from accept to the end of the request's head
constexpr unsigned MaxWaiting = 64;           // connections at the door, in all
constexpr unsigned MaxWaitingPerAddress = 16; // ... and from one address (a browser opens six at once)
constexpr unsigned LingerMs = 500;            // after a refusal, what the client still sends is read
constexpr unsigned MaxQueuedRequests = 16;    // checked requests waiting for a busy worker
// Checked requests of one address, at a worker or queued for one: three quarters of the workers,
// so that one address (whoever holds the token) never takes them all, and another always finds a
// stream and the short requests of a page's load; one device still has room for nine browsers
// (a stream each, and a page loading).
constexpr unsigned MaxWorkersPerAddress = (WebPolicy::MaxStreams + WebPolicy::ShortRequestWorkers) * 3 / 4;
constexpr unsigned RefusalLinesPerSecond = 10;

enum class Step {
  Wait,    // no whole request line yet: read on
  Admit,   // a GET under the token's folder: to a worker
  Refuse,  // answered by the door with `status`
};

struct Verdict {
  Step step;
  int status;          // with Refuse: 400, 403, 405, 414 or 431
  const char* reason;  // with Refuse: for the log (never the path: it may hold the token)
};

// What the first `size` bytes a connection sent get, by its request line alone. `size` never
// exceeds WebPolicy::MaxRequestBytes; a request line that fills them is too long.
Verdict checkRequestLine(const char* bytes, std::size_t size, const std::string& token);

// The same, for the whole head: a request line checkRequestLine admits waits until its head is
// whole (headLength), and a head that fills WebPolicy::MaxRequestBytes without ending is too
// large (431). Refusals come as soon as the request line is whole.
Verdict checkHead(const std::string& bytes, const std::string& token);

// The length of a request's head as the HTTP library reads it: the request line, then lines up
// to and including the first that is a bare CRLF. 0 while that line has not come.
std::size_t headLength(const std::string& bytes);

// Takes out of a whole head (headLength's) every header line named Range, in any case, so
// that no answer is cut into ranges: the library applies them to every answer, refusals
// included, with no bound on their number.
std::string withoutRange(const std::string& head);

// The headers every answer carries, the door's refusals and the workers' answers alike.
const std::vector<std::pair<std::string, std::string>>& answerHeaders();

// The short text of a refusal's body.
const char* refusalText(int status);

// A whole refusal as the door sends it: status line, the answer headers, the body, and the
// connection closed after it.
std::string refusal(int status);

// The connections at the door, counted in all and per address.
class Waiting {
 public:
  enum class Room {
    Yes,           // take the new connection
    AddressFull,   // refuse it: its address has MaxWaitingPerAddress waiting
    DropOldest,    // take it after closing the oldest waiting connection (MaxWaiting in all)
  };

  Room room(const std::string& address) const;
  void add(const std::string& address);
  void remove(const std::string& address);

  std::size_t total() const { return total_; }
  std::size_t from(const std::string& address) const;
  std::size_t addresses() const { return perAddress_.size(); }

 private:
  std::map<std::string, unsigned> perAddress_;
  std::size_t total_ = 0;
};

// The checked requests each address has at the workers (serving or queued).
class Shares {
 public:
  // Counts one more for `address`; false (nothing counted) when it holds MaxWorkersPerAddress.
  bool take(const std::string& address);
  void give(const std::string& address);
  std::size_t of(const std::string& address) const;

 private:
  std::map<std::string, unsigned> held_;
};

}  // namespace WebDoor
