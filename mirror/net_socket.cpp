/*
 * Wraps the Winsock calls that open, set up, name and close IPv4 TCP sockets. start must succeed
 * before the others are used. listenOn and connectTo return a socket the caller has to close, or
 * INVALID_SOCKET with the reason in error, having closed whatever they opened.
 */
#include "mirror/net_socket.h"

#include <ws2tcpip.h>

#include <cstdio>

namespace NetSocket {
namespace {

// Reads the thread's latest Winsock error, so the failure paths call it before closeSocket, which
// could replace that error.
std::string lastError(const char* what) {
  return std::string(what) + " failed (error " + std::to_string(WSAGetLastError()) + ")";
}

}  // namespace

bool start(std::string& error) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    error = "Winsock did not start";
    return false;
  }
  return true;
}

SOCKET listenOn(const std::string& address, std::uint16_t port, std::string& error) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  // Takes dotted addresses only; a host name is refused here, unlike in connectTo.
  if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
    error = "not an IPv4 address: " + address;
    return INVALID_SOCKET;
  }
  SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) {
    error = lastError("socket");
    return INVALID_SOCKET;
  }
  // Another program must not take the port over while we hold it.
  BOOL exclusive = TRUE;
  // Has to be set before bind to have an effect.
  setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  if (bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    error = lastError("bind");
    closeSocket(socket);
    return INVALID_SOCKET;
  }
  if (listen(socket, SOMAXCONN) != 0) {
    error = lastError("listen");
    closeSocket(socket);
    return INVALID_SOCKET;
  }
  return socket;
}

SOCKET connectTo(const std::string& host, std::uint16_t port, unsigned timeoutMs, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    error = "can't resolve " + host;
    return INVALID_SOCKET;
  }
  SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) {
    freeaddrinfo(found);
    error = lastError("socket");
    return INVALID_SOCKET;
  }
  // Makes connect return at once so that select can limit the wait. The socket stays non-blocking
  // when it is returned, so its user must expect WSAEWOULDBLOCK.
  u_long nonBlocking = 1;
  ioctlsocket(socket, FIONBIO, &nonBlocking);
  const int started = connect(socket, found->ai_addr, static_cast<int>(found->ai_addrlen));
  freeaddrinfo(found);
  if (started != 0 && WSAGetLastError() != WSAEWOULDBLOCK) {
    error = lastError("connect");
    closeSocket(socket);
    return INVALID_SOCKET;
  }
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(socket, &writable);
  FD_SET(socket, &failed);
  // 2500 ms becomes 2 s and 500000 microseconds.
  timeval timeout{static_cast<long>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000};
  // Winsock ignores the first argument. It reports a refused connect in the failed set, and a
  // timeout makes select return 0; both end here.
  if (select(0, nullptr, &writable, &failed, &timeout) != 1 || !FD_ISSET(socket, &writable)) {
    error = "no connection to " + host + ":" + service;
    closeSocket(socket);
    return INVALID_SOCKET;
  }
  int soError = 0;
  int length = sizeof soError;
  getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &length);
  if (soError != 0) {
    error = "no connection to " + host + ":" + service + " (error " + std::to_string(soError) + ")";
    closeSocket(socket);
    return INVALID_SOCKET;
  }
  return socket;
}

void setNoDelay(SOCKET socket) {
  BOOL on = TRUE;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

std::string addressName(const sockaddr_in& peer) {
  // The "?" remains if the conversion fails.
  char address[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  return std::string(address) + ":" + std::to_string(ntohs(peer.sin_port));
}

void closeSocket(SOCKET& socket) {
  if (socket != INVALID_SOCKET) closesocket(socket);
  // Clearing the caller's variable makes a second call do nothing, rather than close a handle
  // Windows may have reused.
  socket = INVALID_SOCKET;
}

}  // namespace NetSocket
