#include "net/net_socket.h"

#include <ws2tcpip.h>

#include <cstdio>

namespace Net {

static_assert(WinsockError::Interrupted == WSAEINTR && WinsockError::BadAddress == WSAEFAULT &&
                  WinsockError::Invalid == WSAEINVAL && WinsockError::TooManySockets == WSAEMFILE &&
                  WinsockError::WouldBlock == WSAEWOULDBLOCK && WinsockError::InProgress == WSAEINPROGRESS &&
                  WinsockError::NotASocket == WSAENOTSOCK && WinsockError::NotSupported == WSAEOPNOTSUPP &&
                  WinsockError::NetworkDown == WSAENETDOWN && WinsockError::ConnectionAborted == WSAECONNABORTED &&
                  WinsockError::ConnectionReset == WSAECONNRESET && WinsockError::NoBuffers == WSAENOBUFS &&
                  WinsockError::NotConnected == WSAENOTCONN && WinsockError::ProcessLimit == WSAEPROCLIM &&
                  WinsockError::NotInitialised == WSANOTINITIALISED && WinsockError::NoMemory == WSA_NOT_ENOUGH_MEMORY,
              "the accept rule's error numbers are Winsock's");

namespace {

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

SOCKET listenOn(const std::string& address, std::uint16_t port, Family family, std::string& error) {
  addrinfo hints{};
  hints.ai_family = family == Family::IPv4 ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // An IPv4 listener takes a dotted address only; the other may be a name too.
  hints.ai_flags = AI_PASSIVE | (family == Family::IPv4 ? AI_NUMERICHOST : 0);
  addrinfo* found = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
    error = std::string(family == Family::IPv4 ? "not an IPv4 address: " : "not an address: ") + address;
    return INVALID_SOCKET;
  }
  SOCKET listener = INVALID_SOCKET;
  for (addrinfo* at = found; at != nullptr && listener == INVALID_SOCKET; at = at->ai_next) {
    SOCKET socket = WSASocketW(at->ai_family, at->ai_socktype, at->ai_protocol, nullptr, 0,
                               WSA_FLAG_NO_HANDLE_INHERIT | WSA_FLAG_OVERLAPPED);
    // Windows 7 before SP1 does not know the flag.
    if (socket == INVALID_SOCKET) socket = ::socket(at->ai_family, at->ai_socktype, at->ai_protocol);
    if (socket == INVALID_SOCKET) {
      error = lastError("socket");
      continue;
    }
    // Another program must not take the port over while we hold it.
    BOOL exclusive = TRUE;
    setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    if (at->ai_family == AF_INET6) {
      DWORD both = 0;  // IPv4 clients too
      setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&both), sizeof both);
    }
    if (bind(socket, at->ai_addr, static_cast<int>(at->ai_addrlen)) != 0) {
      error = lastError("bind");
    } else if (listen(socket, SOMAXCONN) != 0) {
      error = lastError("listen");
    } else {
      listener = socket;
      continue;
    }
    closesocket(socket);
  }
  freeaddrinfo(found);
  return listener;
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
  setNonBlocking(socket);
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
  timeval timeout{static_cast<long>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000};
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

bool setNonBlocking(SOCKET socket) {
  u_long nonBlocking = 1;
  return ioctlsocket(socket, FIONBIO, &nonBlocking) == 0;
}

void setNoDelay(SOCKET socket) {
  BOOL on = TRUE;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

std::string addressName(const sockaddr_in& peer) {
  char address[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  return std::string(address) + ":" + std::to_string(ntohs(peer.sin_port));
}

std::string hostName(const sockaddr_storage& address, int length) {
  char text[NI_MAXHOST] = "?";
  getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  return text;
}

void closeSocket(SOCKET& socket) {
  if (socket != INVALID_SOCKET) closesocket(socket);
  socket = INVALID_SOCKET;
}

Acceptor::Burst Acceptor::takeQueue(std::int64_t nowMs, const Take& take) {
  Burst burst;
  if (nowMs < pausedUntilMs_) {
    burst.paused = true;
    return burst;
  }
  pausedUntilMs_ = 0;
  for (unsigned i = 0; i < AcceptBurst; ++i) {
    sockaddr_storage from{};
    int fromLength = sizeof from;
    const SOCKET socket = accept(listener_, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (socket != INVALID_SOCKET) {
      ++burst.taken;
      take(socket, from, fromLength);
      continue;
    }
    const int error = WSAGetLastError();
    switch (afterAcceptError(error)) {
      case AcceptStep::Next: continue;
      case AcceptStep::Drained: return burst;
      case AcceptStep::Exhausted:
      case AcceptStep::Failed:
        pausedUntilMs_ = nowMs + AcceptPauseMs;
        burst.paused = true;
        burst.failure = error;
        return burst;
    }
  }
  burst.more = true;
  return burst;
}

}  // namespace Net
