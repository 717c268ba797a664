// One TCP connection between a source and a mirror, from either end: the handshake that proves
// both hold the key, the frames that arrive, and the bytes waiting to go out. Nothing but Hello
// and Proof is taken from the peer before its proof has been checked. The socket is
// non-blocking; the loops in source.cpp and mirror.cpp call in here when it is ready.
#pragma once

#include <winsock2.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mirror/mirror_frame.h"

namespace Mirror {

// Bytes waiting to go out beyond this mean a peer that does not read: it is dropped.
constexpr std::size_t MaxPendingBytes = 64 * 1024;
// The whole handshake must be done within this, and a peer silent for SilenceMs is gone.
constexpr unsigned HandshakeMs = 5000;

struct Connection {
  SOCKET socket = INVALID_SOCKET;
  unsigned id = 0;
  std::string peer;
  MirrorFrame::Role role = MirrorFrame::Role::Source;  // our side
  MirrorFrame::Reader reader;
  std::vector<std::uint8_t> pending;
  std::uint8_t ourNonce[MirrorFrame::NonceSize] = {};
  std::uint8_t theirNonce[MirrorFrame::NonceSize] = {};
  bool gotHello = false;
  bool authenticated = false;
  unsigned long startedTick = 0;
  unsigned long lastHeardTick = 0;
  unsigned long lastSentTick = 0;
};

// Takes over `socket` and sends our Hello with a fresh nonce.
bool beginHandshake(Connection& connection, SOCKET socket, unsigned id, MirrorFrame::Role role,
                    std::string& reason);

// What receive found.
struct Received {
  bool authenticated = false;  // the peer's proof checked out just now
  // Each update from an authenticated source, in order (mirror side).
  std::function<void(const MirrorFrame::Update&)> onUpdate;
};

// Takes what has arrived. False with a reason when the connection must close: the peer closed
// it, a malformed or unexpected frame, a wrong key.
bool receive(Connection& connection, const std::vector<std::uint8_t>& key, Received& received,
             std::string& reason);

// Queues bytes and sends what the socket takes now; the rest goes on the next flush.
bool send(Connection& connection, const std::vector<std::uint8_t>& bytes, std::string& reason);
bool flush(Connection& connection, std::string& reason);

// The handshake ran out of time, or the peer has been silent for `silenceMs`.
bool timedOut(const Connection& connection, unsigned long now, unsigned silenceMs, std::string& reason);

}  // namespace Mirror
