// One TCP connection between a source and a mirror, from either end: the socket and its event,
// the session (mirror_session: handshake, tags, what may arrive when), the bytes waiting to go
// out, and the times the loops judge it by (clockMs()). The socket is non-blocking; the loops in
// source_role.cpp and mirror_role.cpp call in here when its event is set.
#pragma once

#include <winsock2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mirror/keepalive_times.h"
#include "mirror/mirror_session.h"

namespace Mirror {

// Bytes waiting to go out beyond this mean a peer that does not read: it is dropped.
constexpr std::size_t MaxPendingBytes = 64 * 1024;
// The source ends a handshake not done within this of its accept. The mirror waits longer: its
// connection may sit in the source's queue of connections not yet accepted first.
constexpr unsigned HandshakeMs = 1000;
constexpr unsigned MirrorHandshakeMs = 3000;

using Key = std::uint8_t[MirrorSession::KeySize];

struct Connection {
  SOCKET socket = INVALID_SOCKET;
  WSAEVENT event = WSA_INVALID_EVENT;
  unsigned id = 0;
  std::string peer;
  std::unique_ptr<MirrorSession::Session> session;
  std::vector<std::uint8_t> pending;
  // Times by clockMs().
  std::int64_t startedMs = 0;
  std::int64_t lastFrameMs = 0;  // the last whole frame from the peer
  std::int64_t lastSentMs = 0;
  MirrorFrame::Role role = MirrorFrame::Role::Source;
  KeepaliveTimes keepalives;  // the mirror's: when its proof and its keepalives went out (clockMs)
};

// Takes over `socket` (closed on failure): an event for its reads, writes and close, a fresh
// nonce, and our Hello on its way.
bool open(Connection& connection, SOCKET socket, unsigned id, MirrorFrame::Role role, const Key& key,
          std::string& reason);
// Closes the socket and its event.
void close(Connection& connection);
bool isOpen(const Connection& connection);  // the socket is still there
bool authenticated(const Connection& connection);

// What receive found.
struct Received {
  bool authenticated = false;  // the peer's proof checked out just now
  // Each update from an authenticated source, in order (mirror side). False ends the connection.
  std::function<bool(const MirrorFrame::Update&)> onUpdate;
};

// Takes what has arrived, at most a bounded amount per call (the rest raises the event again),
// and sends what the session answered. False with a reason when the connection must close: the
// peer closed it, a fault of the session (one line of it), a peer that does not read.
bool receive(Connection& connection, Received& received, std::string& reason);

// Queue one tagged frame and send what the socket takes now; the rest goes with the next flush.
bool sendUpdate(Connection& connection, const MirrorFrame::Update& update, std::string& reason);
bool sendKeepalive(Connection& connection, std::string& reason);
bool flush(Connection& connection, std::string& reason);

// The handshake ran out of `handshakeMs`, or, once it is done, no whole frame came for `silenceMs`.
bool timedOut(const Connection& connection, std::int64_t nowMs, unsigned handshakeMs, unsigned silenceMs,
              std::string& reason);

}  // namespace Mirror
