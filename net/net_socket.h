// Socket chores over Winsock, one job per function, for every program here that speaks TCP (the
// mirror's two roles and the web gauge): starting Winsock, listening, taking a listener's queue
// by the one accept rule (accept_rule.h), connecting, no-delay, addresses for the log, closing.
// Each returns its result and, on failure, says why in `error`. The loop that waits for sockets
// is event_loop.h; the protocols are mirror/'s and web/'s.
#pragma once

#include <winsock2.h>

#include <cstdint>
#include <functional>
#include <string>

#include "net/accept_rule.h"

namespace Net {

bool start(std::string& error);

enum class Family {
  IPv4,  // `address` must be a dotted IPv4 address
  Any,   // an IPv4 or IPv6 address, or a name; an IPv6 listener takes IPv4 clients too
};

// A listening TCP socket on `address` and `port`, with the longest backlog the system allows,
// the port held exclusively (no other program may take it over) and the handle not inherited by
// child processes.
SOCKET listenOn(const std::string& address, std::uint16_t port, Family family, std::string& error);

// Connects to `host` (an IPv4 address or a name) within `timeoutMs`. The socket is non-blocking.
SOCKET connectTo(const std::string& host, std::uint16_t port, unsigned timeoutMs, std::string& error);

bool setNonBlocking(SOCKET socket);

// Sends small frames at once rather than waiting to fill a packet.
void setNoDelay(SOCKET socket);

// "address:port" of an IPv4 address, e.g. the other end as accept gave it.
std::string addressName(const sockaddr_in& address);
// The numeric host of an IPv4 or IPv6 address, without its port.
std::string hostName(const sockaddr_storage& address, int length);

void closeSocket(SOCKET& socket);

// Takes a listening socket's queue by the accept rule: at most AcceptBurst connections a call,
// none while a pause after an exhausted or failed accept lasts.
class Acceptor {
 public:
  struct Burst {
    unsigned taken = 0;
    bool more = false;     // the burst was full: the queue may hold more, come again at once
    bool paused = false;   // an accept ran out of sockets or memory, or failed: see pausedUntilMs
    int failure = 0;       // the error that paused it
  };
  // Each connection taken, with its peer's address; the callee owns the socket from then on.
  using Take = std::function<void(SOCKET socket, const sockaddr_storage& from, int fromLength)>;

  Acceptor() = default;
  explicit Acceptor(SOCKET listener) : listener_(listener) {}

  Burst takeQueue(std::int64_t nowMs, const Take& take);
  // When a pause ends (clockMs()); 0 when none was needed.
  std::int64_t pausedUntilMs() const { return pausedUntilMs_; }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  std::int64_t pausedUntilMs_ = 0;
};

}  // namespace Net
