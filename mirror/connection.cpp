#include "mirror/connection.h"

#include <windows.h>

#include <cstring>

#include "mirror/mirror_auth.h"

namespace Mirror {
namespace {

using MirrorFrame::Role;

Role otherSide(Role role) { return role == Role::Source ? Role::Mirror : Role::Source; }

const std::uint8_t* sourceNonce(const Connection& c) { return c.role == Role::Source ? c.ourNonce : c.theirNonce; }
const std::uint8_t* mirrorNonce(const Connection& c) { return c.role == Role::Mirror ? c.ourNonce : c.theirNonce; }

bool proof(const Connection& connection, Role prover, const std::vector<std::uint8_t>& key,
           std::uint8_t (&mac)[MirrorFrame::MacSize]) {
  using Nonce = const std::uint8_t(&)[MirrorFrame::NonceSize];
  const auto message = MirrorFrame::proofMessage(prover, reinterpret_cast<Nonce>(*sourceNonce(connection)),
                                                 reinterpret_cast<Nonce>(*mirrorNonce(connection)));
  return MirrorAuth::hmac(key, message, mac);
}

bool takeFrame(Connection& connection, const MirrorFrame::Frame& frame, const std::vector<std::uint8_t>& key,
               Received& received, std::string& reason) {
  switch (frame.type) {
    case MirrorFrame::Type::Hello: {
      if (connection.gotHello || frame.hello.role != otherSide(connection.role)) {
        reason = connection.gotHello ? "second hello" : "hello from the wrong role";
        return false;
      }
      connection.gotHello = true;
      std::memcpy(connection.theirNonce, frame.hello.nonce, MirrorFrame::NonceSize);
      std::uint8_t mac[MirrorFrame::MacSize];
      if (!proof(connection, connection.role, key, mac)) {
        reason = "HMAC failed";
        return false;
      }
      std::vector<std::uint8_t> out;
      MirrorFrame::encodeProof(mac, out);
      return send(connection, out, reason);
    }
    case MirrorFrame::Type::Proof: {
      if (!connection.gotHello || connection.authenticated) {
        reason = "proof out of turn";
        return false;
      }
      std::uint8_t expected[MirrorFrame::MacSize];
      if (!proof(connection, otherSide(connection.role), key, expected)) {
        reason = "HMAC failed";
        return false;
      }
      if (!MirrorFrame::equalConstantTime(expected, frame.mac, MirrorFrame::MacSize)) {
        reason = "wrong key";
        return false;
      }
      connection.authenticated = true;
      received.authenticated = true;
      return true;
    }
    case MirrorFrame::Type::Update:
      // Only a source sends values, and only once it has proved itself.
      if (!connection.authenticated || connection.role != Role::Mirror) {
        reason = "unexpected update";
        return false;
      }
      if (received.onUpdate) received.onUpdate(frame.update);
      return true;
    case MirrorFrame::Type::Keepalive:
      if (!connection.authenticated) {
        reason = "keepalive before the handshake";
        return false;
      }
      return true;
  }
  reason = "unknown frame";
  return false;
}

}  // namespace

bool beginHandshake(Connection& connection, SOCKET socket, unsigned id, MirrorFrame::Role role,
                    std::string& reason) {
  connection.socket = socket;
  connection.id = id;
  connection.role = role;
  connection.startedTick = connection.lastHeardTick = connection.lastSentTick = GetTickCount();
  MirrorFrame::Hello hello;
  hello.version = MirrorFrame::ProtocolVersion;
  hello.role = role;
  if (!MirrorAuth::randomNonce(hello.nonce)) {
    reason = "no random nonce";
    return false;
  }
  std::memcpy(connection.ourNonce, hello.nonce, MirrorFrame::NonceSize);
  std::vector<std::uint8_t> out;
  MirrorFrame::encodeHello(hello, out);
  return send(connection, out, reason);
}

bool receive(Connection& connection, const std::vector<std::uint8_t>& key, Received& received,
             std::string& reason) {
  std::uint8_t buffer[4096];
  for (;;) {
    const int got = recv(connection.socket, reinterpret_cast<char*>(buffer), sizeof buffer, 0);
    if (got == 0) {
      reason = "closed by the peer";
      return false;
    }
    if (got < 0) {
      if (WSAGetLastError() == WSAEWOULDBLOCK) return true;
      reason = "connection lost (error " + std::to_string(WSAGetLastError()) + ")";
      return false;
    }
    connection.lastHeardTick = GetTickCount();
    std::size_t used = 0;
    while (used < static_cast<std::size_t>(got)) {
      used += connection.reader.feed(buffer + used, static_cast<std::size_t>(got) - used);
      if (connection.reader.error() != MirrorFrame::Error::None) {
        reason = std::string("malformed frame (") + MirrorFrame::errorName(connection.reader.error()) + ")";
        return false;
      }
      if (connection.reader.hasFrame()) {
        const bool ok = takeFrame(connection, connection.reader.frame(), key, received, reason);
        connection.reader.next();
        if (!ok) return false;
      }
    }
  }
}

bool send(Connection& connection, const std::vector<std::uint8_t>& bytes, std::string& reason) {
  if (connection.pending.size() + bytes.size() > MaxPendingBytes) {
    reason = "the peer does not read";
    return false;
  }
  connection.pending.insert(connection.pending.end(), bytes.begin(), bytes.end());
  connection.lastSentTick = GetTickCount();
  return flush(connection, reason);
}

bool flush(Connection& connection, std::string& reason) {
  std::size_t sent = 0;
  while (sent < connection.pending.size()) {
    const int put = ::send(connection.socket, reinterpret_cast<const char*>(connection.pending.data() + sent),
                           static_cast<int>(connection.pending.size() - sent), 0);
    if (put < 0) {
      if (WSAGetLastError() == WSAEWOULDBLOCK) break;
      reason = "connection lost (error " + std::to_string(WSAGetLastError()) + ")";
      return false;
    }
    sent += static_cast<std::size_t>(put);
  }
  connection.pending.erase(connection.pending.begin(), connection.pending.begin() + static_cast<std::ptrdiff_t>(sent));
  return true;
}

bool timedOut(const Connection& connection, unsigned long now, unsigned silenceMs, std::string& reason) {
  // Signed differences: a frame that arrived after `now` was read is not from the future.
  if (!connection.authenticated && static_cast<long>(now - connection.startedTick) > static_cast<long>(HandshakeMs)) {
    reason = "handshake timed out";
    return true;
  }
  if (static_cast<long>(now - connection.lastHeardTick) > static_cast<long>(silenceMs)) {
    reason = "silent peer (timeout)";
    return true;
  }
  return false;
}

}  // namespace Mirror
