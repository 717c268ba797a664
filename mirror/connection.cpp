/*
 * Runs one non-blocking socket and the session on top of it. open() prepares the event, the nonce
 * and the session; receive() feeds incoming bytes to the session and acts on its events.
 * Everything to be sent is first appended to connection.pending, from which flush() hands over as
 * much as the socket takes. A failure returns false with a reason and leaves the socket and the
 * event for close() to release.
 */
#include "mirror/connection.h"

#include <windows.h>

#include "common/clock.h"
#include "mirror/mirror_auth.h"
#include "mirror/net_socket.h"
#include "secret/secret_win.h"

namespace Mirror {
namespace {

// Reads per receive call: a peer that sends without pause can't hold a loop's pass.
constexpr int MaxReadsPerCall = 8;

bool checkPending(const Connection& connection, std::string& reason) {
  // flush() asks this after sending, so only bytes the socket would not take count against the
  // limit.
  if (connection.pending.size() > MaxPendingBytes) {
    reason = "the peer does not read";
    return false;
  }
  return true;
}

}  // namespace

bool open(Connection& connection, SOCKET socket, unsigned id, MirrorFrame::Role role, const Key& key,
          std::string& reason) {
  // Stored before any step that can fail, so that close() finds the socket after a failed open().
  connection.socket = socket;
  connection.id = id;
  connection.role = role;
  connection.startedMs = connection.lastFrameMs = connection.lastSentMs = clockMs();
  connection.event = WSACreateEvent();
  if (connection.event == WSA_INVALID_EVENT) {
    reason = "no event for the socket (error " + std::to_string(WSAGetLastError()) + ")";
    return false;
  }
  // This call also makes the socket non-blocking, which the loops in receive() and flush() rely
  // on: they stop at WSAEWOULDBLOCK.
  if (WSAEventSelect(socket, connection.event, FD_READ | FD_WRITE | FD_CLOSE) != 0) {
    reason = "can't watch the socket (error " + std::to_string(WSAGetLastError()) + ")";
    return false;
  }
  std::uint8_t nonce[MirrorFrame::NonceSize];
  if (!Secret::randomBytes(nonce, sizeof nonce)) {
    reason = "no random nonce";
    return false;
  }
  connection.session = std::make_unique<MirrorSession::Session>(role, key, nonce, MirrorAuth::mac());
  connection.session->start(connection.pending);
  return flush(connection, reason);
}

void close(Connection& connection) {
  NetSocket::closeSocket(connection.socket);
  if (connection.event != WSA_INVALID_EVENT) WSACloseEvent(connection.event);
  // Together with the check above this lets close() run again without closing the event twice.
  connection.event = WSA_INVALID_EVENT;
  connection.session.reset();
}

bool isOpen(const Connection& connection) { return connection.socket != INVALID_SOCKET; }

bool authenticated(const Connection& connection) { return connection.session && connection.session->open(); }

bool receive(Connection& connection, Received& received, std::string& reason) {
  std::uint8_t buffer[4096];
  // Needs the session that open() made; it is gone after close().
  MirrorSession::Session& session = *connection.session;
  // Up to 8 reads of 4096 bytes, 32768 in all. Input left over signals the event again, because
  // each recv re-arms FD_READ.
  for (int read = 0; read < MaxReadsPerCall; ++read) {
    const int got = recv(connection.socket, reinterpret_cast<char*>(buffer), sizeof buffer, 0);
    if (got == 0) {
      reason = "closed by the peer";
      return false;
    }
    if (got < 0) {
      if (WSAGetLastError() == WSAEWOULDBLOCK) break;
      reason = "connection lost (error " + std::to_string(WSAGetLastError()) + ")";
      return false;
    }
    std::size_t used = 0;
    // A read may hold several frames or end inside one, so the session is called again with the
    // rest, from where its last step stopped.
    while (used < static_cast<std::size_t>(got)) {
      const MirrorSession::Session::Step step =
          session.receive(buffer + used, static_cast<std::size_t>(got) - used, connection.pending);
      if (session.fault() != MirrorSession::Fault::None) {
        reason = session.faultText();
        return false;
      }
      used += step.used;
      // Bytes that complete nothing don't renew lastFrameMs, so a peer can't pass for alive by
      // trickling parts of a frame.
      if (step.event == MirrorSession::Event::None) continue;
      connection.lastFrameMs = clockMs();
      // The mirror answers the source's hello with its proof, sent at the end of this call: the
      // source's first update follows it.
      if (step.event == MirrorSession::Event::Handshake && connection.role == MirrorFrame::Role::Mirror &&
          !session.open()) {
        connection.keepalives.sent(0, clockMs());
      }
      if (step.event == MirrorSession::Event::Authenticated) {
        // Small frames go at once from now on; strangers' connections are spared the call.
        NetSocket::setNoDelay(connection.socket);
        received.authenticated = true;
      }
      // Without an onUpdate the update is passed over; a false from it ends the connection.
      if (step.event == MirrorSession::Event::Update && received.onUpdate && !received.onUpdate(session.update())) {
        reason = "an update the mirror could not store";
        return false;
      }
    }
  }
  return flush(connection, reason);
}

bool sendUpdate(Connection& connection, const MirrorFrame::Update& update, std::string& reason) {
  if (!connection.session->sendUpdate(update, connection.pending)) {
    reason = "could not seal an update";
    return false;
  }
  // The time the update was queued; the socket may take its bytes later.
  connection.lastSentMs = clockMs();
  return flush(connection, reason);
}

bool sendKeepalive(Connection& connection, std::string& reason) {
  if (!connection.session->sendKeepalive(connection.pending)) {
    reason = "could not seal a keepalive";
    return false;
  }
  connection.lastSentMs = clockMs();
  connection.keepalives.sent(connection.session->keepalivesSent(), connection.lastSentMs);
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
  // The unsent rest moves to the front and keeps its order: if the socket takes 3000 of 5000
  // bytes, 2000 wait for the next flush(). After WSAEWOULDBLOCK, FD_WRITE signals when there is
  // room again.
  connection.pending.erase(connection.pending.begin(), connection.pending.begin() + static_cast<std::ptrdiff_t>(sent));
  return checkPending(connection, reason);
}

// Ages are signed 64-bit values, so a stamp later than nowMs gives a negative age and no timeout.
// An age equal to its limit still passes. The handshake limit runs from startedMs, which frames
// don't renew, so a peer can't stretch it by sending.
bool timedOut(const Connection& connection, std::int64_t nowMs, unsigned handshakeMs, unsigned silenceMs,
              std::string& reason) {
  // A frame that arrived after `nowMs` was read counts as just now.
  if (!authenticated(connection) && nowMs - connection.startedMs > handshakeMs) {
    reason = "handshake timed out";
    return true;
  }
  // Silence counts once the handshake is done; until then its own limit governs: the mirror's is
  // the longer one, for a connection that waits in a busy source's queue before its first frame.
  if (authenticated(connection) && nowMs - connection.lastFrameMs > silenceMs) {
    reason = "silent peer (timeout)";
    return true;
  }
  return false;
}

}  // namespace Mirror
