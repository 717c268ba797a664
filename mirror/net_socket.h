// Socket chores for the mirror over Winsock, one job per function; each returns its result and,
// on failure, says why in `error`. The event loops live in source_role.cpp and mirror_role.cpp, the wire
// format in mirror_frame.
#pragma once

#include <winsock2.h>

#include <cstdint>
#include <string>

namespace NetSocket {

bool start(std::string& error);

// A listening TCP socket on the IPv4 `address` (dotted, e.g. 127.0.0.1) and `port`.
SOCKET listenOn(const std::string& address, std::uint16_t port, std::string& error);

// Connects to `host` (an IPv4 address or a name) within `timeoutMs`.
SOCKET connectTo(const std::string& host, std::uint16_t port, unsigned timeoutMs, std::string& error);

// Sends small frames at once rather than waiting to fill a packet.
void setNoDelay(SOCKET socket);

// "address:port" of an IPv4 address, e.g. the other end as accept gave it.
std::string addressName(const sockaddr_in& address);

void closeSocket(SOCKET& socket);

}  // namespace NetSocket
