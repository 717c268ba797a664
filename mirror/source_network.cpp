// The source's network side, on the main thread's event loop: the connections to the mirrors,
// their handshakes and the admission rules for those that have not proved themselves
// (admission.h), the updates and heartbeats, and the queue of new connections, taken by the
// accept rule (net/accept_rule.h). The connections are the network loop's; the poll thread
// sends on them under the same lock.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/clock.h"
#include "mirror/mirror_log.h"
#include "mirror/mirror_trace.h"
#include "mirror/source_parts.h"
#include "simlink/freshness.h"

namespace Mirror {
namespace SourceParts {
namespace {

// "a.b.c.d" of an address in host byte order.
std::string dotted(Admission::Address address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned>(address >> 24),
                static_cast<unsigned>((address >> 16) & 0xFF), static_cast<unsigned>((address >> 8) & 0xFF),
                static_cast<unsigned>(address & 0xFF));
  return text;
}

// Closes a peer and tells the admission rules how its handshake ended. Lines about strangers,
// wrong proofs included, go through the line limit: the count line tells how many wrong proofs
// came. Wrong proofs from an address a mirror proved itself from are named once, unlimited.
void closePeer(Source& source, Peer& peer, const std::string& reason, std::int64_t nowMs) {
  Connection& connection = peer.connection;
  if (authenticated(connection)) {
    MirrorLog::line("connection %u from %s closed: %s", connection.id, connection.peer.c_str(), reason.c_str());
  } else if (connection.session && connection.session->fault() == MirrorSession::Fault::WrongKey) {
    const Admission::Penalty penalty = source.network.gate.wrongProof(connection.id, nowMs);
    ++source.network.wrongProofs;
    const std::string from = penalty.network ? dotted(peer.address & Admission::NetworkMask) + "/24"
                                             : dotted(peer.address);
    if (penalty.firstAtMirrorsAddress) {
      MirrorLog::line("wrong proofs from the mirror's address %s (%u so far): a program there without the key, on "
                      "the mirror's PC or behind the same NAT, tries to connect; one try in %u from there still "
                      "goes through, so the mirror may take longer to get in",
                      dotted(peer.address).c_str(), penalty.wrongProofs, Admission::MirrorsAddressShare);
    }
    if (source.network.strangers.allow(nowMs)) {
      MirrorLog::line("connection %u from %s closed: %s; %u wrong proof%s from %s, whose connections are refused "
                      "for %lld ms",
                      connection.id, connection.peer.c_str(), reason.c_str(), penalty.wrongProofs,
                      penalty.wrongProofs == 1 ? "" : "s", from.c_str(), static_cast<long long>(penalty.waitMs));
    }
  } else {
    source.network.gate.closed(connection.id, nowMs);
    if (source.network.strangers.allow(nowMs)) {
      MirrorLog::line("connection %u from %s closed: %s", connection.id, connection.peer.c_str(), reason.c_str());
    }
  }
  source.network.loop.forget(connection.socket);
  close(connection);
  peer.closed = true;
}

// Milliseconds since the last successful exchange ended.
std::int64_t ageOf(const Snapshot& snapshot, std::int64_t nowMs) {
  return Freshness::ageMs(snapshot.lastExchangeMs, nowMs);
}

// The snapshot as the mirrors are told it: a link whose last good exchange is too old is down.
Snapshot judged(Snapshot snapshot, std::int64_t nowMs) {
  snapshot.up = Freshness::linkUp(snapshot.up, snapshot.lastExchangeMs, nowMs);
  return snapshot;
}

MirrorFrame::Update updateBetween(const std::vector<ItemSpec>& items, const Snapshot& before, const Snapshot& after,
                                  bool all, std::int64_t nowMs) {
  MirrorFrame::Update update;
  update.simulatorUp = after.up;
  update.ageMs = static_cast<std::uint16_t>(std::min<std::int64_t>(ageOf(after, nowMs), MirrorFrame::MaxAgeMs));
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!all && before.values[i] == after.values[i]) continue;
    MirrorFrame::UpdateItem& item = update.items[update.count++];
    item.offset = items[i].offset;
    item.size = static_cast<std::uint16_t>(items[i].size);
    std::memcpy(item.bytes, after.values[i].data(), items[i].size);
  }
  return update;
}

// Why the admission rules refused a connection, for the log.
std::string refusal(const Admission::Decision& decision) {
  switch (decision.verdict) {
    case Admission::Verdict::Waiting:
      return "its address gave wrong proofs and waits " + std::to_string(decision.waitMs) + " ms more";
    case Admission::Verdict::AddressFull:
      return std::to_string(Admission::PerAddress) + " handshakes from its address pending";
    case Admission::Verdict::Full:
      return std::to_string(MaxPending) + " handshakes pending, none silent for a round trip";
    case Admission::Verdict::EarlyDrop:
      return "a second handshake from its address while many are pending";
    case Admission::Verdict::Admit: break;
  }
  return "admitted";
}

// Starts the handshake of a connection the rules admitted, in place of the one they evicted.
void admit(Source& source, SOCKET accepted, const sockaddr_in& from, unsigned id,
           const Admission::Decision& decision, const Key& key, std::int64_t nowMs) {
  EnterCriticalSection(&source.network.lock);
  if (decision.evicts) {
    for (auto& peer : source.network.peers) {
      if (peer->closed || peer->connection.id != decision.evicted) continue;
      ++source.network.evicted;
      closePeer(source, *peer, "dropped for a newer connection", nowMs);
    }
  }
  auto peer = std::make_unique<Peer>();
  peer->connection.peer = Net::addressName(from);
  peer->address = ntohl(from.sin_addr.s_addr);
  peer->sent.values.assign(source.shared.items.items.size(), {});
  if (source.network.strangers.allow(nowMs)) MirrorLog::line("connection %u from %s", id, peer->connection.peer.c_str());
  std::string reason;
  if (open(peer->connection, accepted, id, MirrorFrame::Role::Source, key, reason) &&
      source.network.loop.watch(accepted, FD_READ | FD_WRITE | FD_CLOSE, [added = peer.get()](long events) { added->events |= events; },
                         reason)) {
    source.network.peers.push_back(std::move(peer));
  } else {
    closePeer(source, *peer, reason, nowMs);
  }
  LeaveCriticalSection(&source.network.lock);
}

// Takes the connections waiting in the listener's queue, whatever the loop saw on it, by the
// accept rule (net/accept_rule.h): each is admitted or closed at once. Reading until the queue is
// empty also re-enables FD_ACCEPT, so nothing of a storm stays queued once it is over.
void acceptConnections(Source& source, const Key& key) {
  const std::int64_t nowMs = clockMs();
  const Net::Acceptor::Burst burst =
      source.network.acceptor.takeQueue(nowMs, [&](SOCKET accepted, const sockaddr_storage& address, int) {
        // The listener is IPv4's.
        const sockaddr_in from = reinterpret_cast<const sockaddr_in&>(address);
        const unsigned id = source.network.nextId;
        const Admission::Decision decision = source.network.gate.arrive(id, ntohl(from.sin_addr.s_addr), nowMs);
        if (decision.verdict != Admission::Verdict::Admit) {
          Net::closeSocket(accepted);
          ++source.network.refused;
          if (source.network.strangers.allow(nowMs)) {
            MirrorLog::line("connection from %s refused: %s", Net::addressName(from).c_str(), refusal(decision).c_str());
          }
          return;
        }
        ++source.network.nextId;
        admit(source, accepted, from, id, decision, key, nowMs);
      });
  if (burst.failure != 0 && source.network.strangers.allow(nowMs)) {
    MirrorLog::line("accepting a connection failed: %s (error %d)", Net::acceptErrorText(burst.failure), burst.failure);
  }
  // The queue may hold more: the next pass comes at once, or once the pause is over.
  if (burst.more) source.network.loop.turnWithin(0);
  if (burst.paused) source.network.loop.turnWithin(source.network.acceptor.pausedUntilMs() - nowMs);
}

// Sends an authenticated peer what changed since it was last told, or a heartbeat when it is due
// (`heartbeats`: the network loop's sends).
bool sendChanges(const Source& source, Peer& peer, const Snapshot& current, std::int64_t nowMs, bool heartbeats, std::string& reason) {
  const bool changed = current.up != peer.sent.up || current.values != peer.sent.values;
  // The poll thread may have sent after `nowMs` was read: then none is due.
  const bool heartbeatDue = nowMs - peer.connection.lastSentMs >= HeartbeatMs;
  if (!changed && !(heartbeats && heartbeatDue)) return true;
  const MirrorFrame::Update update = updateBetween(source.shared.items.items, peer.sent, current, false, nowMs);
  peer.sent = current;
  if (!sendUpdate(peer.connection, update, reason)) return false;
  if (update.count != 0) MIRROR_TRACE("sent");
  return true;
}

// Reads from, and writes to, one peer; false when it must close.
bool servePeer(Source& source, Peer& peer, const Snapshot& current, std::int64_t nowMs, std::string& reason) {
  Connection& connection = peer.connection;
  const long events = peer.events;
  peer.events = 0;
  Received received;
  if (events & (FD_READ | FD_CLOSE)) {
    if (!receive(connection, received, reason)) return false;
  } else if (!connection.pending.empty() && !flush(connection, reason)) {
    return false;
  }
  if (received.handshake) source.network.gate.spoke(connection.id);
  if (received.authenticated) {
    source.network.gate.authenticated(connection.id);
    std::size_t mirrors = 0;
    for (const auto& other : source.network.peers) mirrors += !other->closed && authenticated(other->connection) ? 1 : 0;
    if (mirrors > MaxMirrors) {
      reason = "refused: " + std::to_string(MaxMirrors) + " mirrors already";
      return false;
    }
    MirrorLog::line("connection %u authenticated", connection.id);
    peer.sent = current;
    return sendUpdate(connection, updateBetween(source.shared.items.items, current, current, true, nowMs), reason);
  }
  if (!authenticated(connection)) return !timedOut(connection, nowMs, HandshakeMs, MirrorSilenceMs, reason);
  return sendChanges(source, peer, current, nowMs, true, reason) &&
         !timedOut(connection, nowMs, HandshakeMs, MirrorSilenceMs, reason);
}

}  // namespace

void sendChangesNow(Source& source, const Snapshot& snapshot) {
  const std::int64_t nowMs = clockMs();
  const Snapshot current = judged(snapshot, nowMs);
  EnterCriticalSection(&source.network.lock);
  for (auto& peer : source.network.peers) {
    if (peer->closed || !peer->failure.empty() || !authenticated(peer->connection)) continue;
    std::string reason;
    if (!sendChanges(source, *peer, current, nowMs, false, reason)) peer->failure = reason;
  }
  LeaveCriticalSection(&source.network.lock);
}


void networkPass(Source& source, const Key& key) {
  EnterCriticalSection(&source.network.lock);
  Snapshot current;
  EnterCriticalSection(&source.shared.lock);
  current = source.shared.snapshot;
  LeaveCriticalSection(&source.shared.lock);
  const std::int64_t nowMs = clockMs();
  const Snapshot polled = current;
  current = judged(current, nowMs);
  if (polled.up && !current.up && !source.network.stalled) {
    MirrorLog::line("simulator link stalled: no exchange has ended for %lld ms",
                    static_cast<long long>(ageOf(polled, nowMs)));
  } else if (current.up && source.network.stalled) {
    MirrorLog::line("simulator link answers again");
  }
  source.network.stalled = polled.up && !current.up;

  // The peers' input before any newcomer: a proof that has arrived counts before a new
  // connection could push its handshake out.
  unsigned mirrors = 0;
  for (auto& peer : source.network.peers) {
    if (peer->closed) continue;
    std::string reason = peer->failure;
    if (!reason.empty() || !servePeer(source, *peer, current, nowMs, reason)) {
      closePeer(source, *peer, reason, nowMs);
    } else if (authenticated(peer->connection)) {
      ++mirrors;
    }
  }
  // Every pending handshake's input has been read as of nowMs.
  source.network.gate.listened(nowMs);
  LeaveCriticalSection(&source.network.lock);
  source.status.linkUp = current.up;
  source.status.mirrors = mirrors;

  acceptConnections(source, key);

  EnterCriticalSection(&source.network.lock);
  source.network.peers.erase(std::remove_if(source.network.peers.begin(), source.network.peers.end(),
                                     [](const std::unique_ptr<Peer>& peer) { return peer->closed; }),
                      source.network.peers.end());
  LeaveCriticalSection(&source.network.lock);
  if (const unsigned held = source.network.strangers.takeHeld(clockMs())) {
    MirrorLog::line("%u more lines about unauthenticated connections not logged (%llu connections refused, "
                    "%llu dropped for newer ones, %llu wrong proofs since the start)",
                    held, source.network.refused, source.network.evicted, source.network.wrongProofs);
  }
}

void closeEveryPeer(Source& source) {
  EnterCriticalSection(&source.network.lock);
  for (auto& peer : source.network.peers) {
    if (!peer->closed) closePeer(source, *peer, "the source ends", clockMs());
  }
  source.network.peers.clear();
  LeaveCriticalSection(&source.network.lock);
}

}  // namespace SourceParts
}  // namespace Mirror
