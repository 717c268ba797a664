// The source, on the simulator's PC. Two threads:
//  - the poll thread is a client of the simulator's server through SimLink: it opens the link,
//    reopens it once a second while it is down, and reads the items about every millisecond. It
//    publishes a snapshot of the values, whether the link is up, and when the last successful
//    exchange began; the network loop is woken when the values or the link change. It only ever
//    reads: nothing that arrives over the network reaches it, so no peer can make it write into
//    the simulator.
//  - the main thread is the network loop: it accepts connections, runs their handshakes, and
//    sends each authenticated mirror the full set of values once and then the changes, with the
//    values' age, and a heartbeat when nothing changed for HeartbeatMs. Once the last successful
//    exchange is LinkDownAfterMs old (a simulator that holds the exchange), it tells the mirrors
//    the link is down.
// Connections that have not proved themselves have a budget of their own (MaxPending, each with
// HandshakeMs to finish; a new one drops the oldest), so strangers can't take the slots of the
// up to MaxMirrors authenticated mirrors or keep a mirror that reconnects out.
#include <winsock2.h>
#include <windows.h>

#include <mmsystem.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "common/sim_link_result.h"
#include "mirror/connection.h"
#include "mirror/mirror_log.h"
#include "mirror/mirror_trace.h"
#include "mirror/net_socket.h"
#include "mirror/roles.h"
#include "simlink/sim_link.h"

namespace Mirror {
namespace {

constexpr std::size_t MaxMirrors = 8;
constexpr std::size_t MaxPending = 4;
constexpr int MaxAcceptsPerPass = 16;
constexpr unsigned HeartbeatMs = 200;
constexpr unsigned LinkDownAfterMs = 500;
constexpr unsigned MirrorSilenceMs = 5000;  // mirrors send a keepalive every second
constexpr DWORD ReopenMs = 1000;
// Lines about connections that have not proved themselves, each second; the rest are counted.
constexpr unsigned StrangerLinesPerSecond = 10;

using Values = std::vector<std::array<std::uint8_t, MirrorFrame::MaxItemSize>>;

struct Snapshot {
  bool up = false;
  DWORD lastExchangeTick = 0;  // when the last successful exchange began
  Values values;
};

// What the poll thread publishes for the network loop; held only while copying.
struct Shared {
  CRITICAL_SECTION lock;
  HANDLE changed = nullptr;  // auto-reset: set when the values or the link change
  std::vector<ItemSpec> items;
  Snapshot snapshot;
};

Shared shared;

void publish(const Snapshot& snapshot, bool changed) {
  EnterCriticalSection(&shared.lock);
  shared.snapshot = snapshot;
  LeaveCriticalSection(&shared.lock);
  if (changed) SetEvent(shared.changed);
}

DWORD WINAPI pollThread(void*) {
  timeBeginPeriod(1);
  const std::vector<ItemSpec>& items = shared.items;
  Snapshot last;
  last.values.assign(items.size(), {});
  Snapshot now = last;
  bool open = false;
  bool attempted = false;
  DWORD lastAttempt = 0;
  SimLinkResult lastFailure = SimLinkResult::Ok;
  for (;;) {
    if (!open) {
      if (attempted && GetTickCount() - lastAttempt < ReopenMs) {
        Sleep(10);
        continue;
      }
      attempted = true;
      lastAttempt = GetTickCount();
      SimLinkResult result = SimLinkResult::Ok;
      if (!SimLink::open(0, result)) {
        if (result != lastFailure) MirrorLog::line("simulator link down: %s", simLinkResultName(result));
        lastFailure = result;
        continue;
      }
      open = true;
      lastFailure = SimLinkResult::Ok;
      MirrorLog::line("simulator link up");
    }
    const DWORD began = GetTickCount();
    const long long traceBegan = MIRROR_TRACE_NOW();
    SimLinkResult result = SimLinkResult::Ok;
    bool ok = true;
    for (std::size_t i = 0; i < items.size() && ok; ++i) {
      ok = SimLink::queueRead(items[i].offset, items[i].size, now.values[i].data(), result);
    }
    if (ok) ok = SimLink::process(result);
    if (!ok) {
      SimLink::close();
      open = false;
      lastFailure = result;
      MirrorLog::line("simulator link lost: %s", simLinkResultName(result));
      now.up = false;
      publish(now, true);
      last = now;
      continue;
    }
    now.up = true;
    now.lastExchangeTick = began;
    if (now.values != last.values) MIRROR_TRACE_CHANGE(traceBegan, MIRROR_TRACE_NOW());
    publish(now, now.up != last.up || now.values != last.values);
    last = now;
    Sleep(1);
  }
}

// One line per event about connections that have not proved themselves, up to
// StrangerLinesPerSecond a second; what is held back is counted in one line a second later.
struct StrangerLog {
  DWORD second = 0;
  unsigned lines = 0;
  unsigned held = 0;

  bool admit(DWORD now) {
    if (now - second >= 1000) {
      if (held != 0) MirrorLog::line("%u more lines about unauthenticated connections not logged", held);
      second = now;
      lines = 0;
      held = 0;
    }
    if (lines < StrangerLinesPerSecond) {
      ++lines;
      return true;
    }
    ++held;
    return false;
  }
};

struct Peer {
  Connection connection;
  Snapshot sent;  // what this mirror has been told
  bool closed = false;
};

struct Network {
  SOCKET listener = INVALID_SOCKET;
  WSAEVENT listenEvent = WSA_INVALID_EVENT;
  std::vector<std::unique_ptr<Peer>> peers;  // in the order they connected
  unsigned nextId = 1;
  StrangerLog strangers;
};

void closePeer(Network& network, Peer& peer, const std::string& reason) {
  if (authenticated(peer.connection) || network.strangers.admit(GetTickCount())) {
    MirrorLog::line("connection %u from %s closed: %s", peer.connection.id, peer.connection.peer.c_str(),
                    reason.c_str());
  }
  close(peer.connection);
  peer.closed = true;
}

std::uint16_t ageOf(const Snapshot& snapshot, DWORD now) {
  const DWORD age = now - snapshot.lastExchangeTick;
  return static_cast<std::uint16_t>(std::min<DWORD>(age, MirrorFrame::MaxAgeMs));
}

// The snapshot as the mirrors are told it: a link whose last good exchange is too old is down.
Snapshot judged(Snapshot snapshot, DWORD now) {
  if (snapshot.up && now - snapshot.lastExchangeTick > LinkDownAfterMs) snapshot.up = false;
  return snapshot;
}

MirrorFrame::Update updateBetween(const std::vector<ItemSpec>& items, const Snapshot& before, const Snapshot& after,
                                  bool all, DWORD now) {
  MirrorFrame::Update update;
  update.simulatorUp = after.up;
  update.ageMs = ageOf(after, now);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!all && before.values[i] == after.values[i]) continue;
    MirrorFrame::Item& item = update.items[update.count++];
    item.offset = items[i].offset;
    item.size = static_cast<std::uint16_t>(items[i].size);
    std::memcpy(item.bytes, after.values[i].data(), items[i].size);
  }
  return update;
}

void acceptConnections(Network& network, const Key& key) {
  WSANETWORKEVENTS events;
  if (WSAEnumNetworkEvents(network.listener, network.listenEvent, &events) != 0 || !(events.lNetworkEvents & FD_ACCEPT)) {
    return;
  }
  for (int i = 0; i < MaxAcceptsPerPass; ++i) {
    SOCKET accepted = accept(network.listener, nullptr, nullptr);
    if (accepted == INVALID_SOCKET) return;
    const DWORD now = GetTickCount();
    // Room for the newcomer: the oldest handshake still pending goes.
    std::size_t pending = 0;
    Peer* oldest = nullptr;
    for (auto& peer : network.peers) {
      if (peer->closed || authenticated(peer->connection)) continue;
      ++pending;
      if (oldest == nullptr) oldest = peer.get();
    }
    if (pending >= MaxPending) closePeer(network, *oldest, "dropped for a newer connection");
    auto peer = std::make_unique<Peer>();
    peer->connection.peer = NetSocket::peerName(accepted);
    peer->sent.values.assign(shared.items.size(), {});
    const unsigned id = network.nextId++;
    if (network.strangers.admit(now)) MirrorLog::line("connection %u from %s", id, peer->connection.peer.c_str());
    std::string reason;
    if (!open(peer->connection, accepted, id, MirrorFrame::Role::Source, key, reason)) {
      closePeer(network, *peer, reason);
      continue;
    }
    network.peers.push_back(std::move(peer));
  }
  // More may be waiting: the event is set again for the next pass.
  WSASetEvent(network.listenEvent);
}

// Reads from, and writes to, one peer; false when it must close.
bool servePeer(Network& network, Peer& peer, const Snapshot& current, DWORD now, std::string& reason) {
  Connection& connection = peer.connection;
  WSANETWORKEVENTS events;
  if (WSAEnumNetworkEvents(connection.socket, connection.event, &events) != 0) {
    reason = "can't watch the socket (error " + std::to_string(WSAGetLastError()) + ")";
    return false;
  }
  Received received;
  if (events.lNetworkEvents & (FD_READ | FD_CLOSE)) {
    if (!receive(connection, received, reason)) return false;
  } else if (!connection.pending.empty() && !flush(connection, reason)) {
    return false;
  }
  if (received.authenticated) {
    std::size_t mirrors = 0;
    for (const auto& other : network.peers) mirrors += !other->closed && authenticated(other->connection) ? 1 : 0;
    if (mirrors > MaxMirrors) {
      reason = "refused: " + std::to_string(MaxMirrors) + " mirrors already";
      return false;
    }
    MirrorLog::line("connection %u authenticated", connection.id);
    peer.sent = current;
    return sendUpdate(connection, updateBetween(shared.items, current, current, true, now), reason);
  }
  if (!authenticated(connection)) return !timedOut(connection, now, MirrorSilenceMs, reason);
  const bool changed = current.up != peer.sent.up || current.values != peer.sent.values;
  if (changed || now - connection.lastSentTick >= HeartbeatMs) {
    const MirrorFrame::Update update = updateBetween(shared.items, peer.sent, current, false, now);
    peer.sent = current;
    if (!sendUpdate(connection, update, reason)) return false;
    if (update.count != 0) MIRROR_TRACE("sent");
  }
  return !timedOut(connection, now, MirrorSilenceMs, reason);
}

}  // namespace

int runSource(const Options& options, const Key& key) {
  InitializeCriticalSection(&shared.lock);
  shared.changed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  shared.items = sourceItems(options);
  shared.snapshot.values.assign(shared.items.size(), {});
  if (shared.changed == nullptr) {
    MirrorLog::line("can't create an event (error %lu)", GetLastError());
    return 1;
  }

  Network network;
  std::string error;
  network.listener = NetSocket::listenOn(options.listenAddress, options.port, error);
  if (network.listener == INVALID_SOCKET) {
    MirrorLog::line("can't listen on %s:%u: %s", options.listenAddress.c_str(), options.port, error.c_str());
    return 1;
  }
  network.listenEvent = WSACreateEvent();
  if (network.listenEvent == WSA_INVALID_EVENT || WSAEventSelect(network.listener, network.listenEvent, FD_ACCEPT) != 0) {
    MirrorLog::line("can't watch the listening socket (error %d)", WSAGetLastError());
    return 1;
  }
  MirrorLog::line("source listening on %s:%u, %u items", options.listenAddress.c_str(), options.port,
                  static_cast<unsigned>(shared.items.size()));

  HANDLE poller = CreateThread(nullptr, 0, pollThread, nullptr, 0, nullptr);
  if (poller == nullptr) {
    MirrorLog::line("can't start the poll thread");
    return 1;
  }
  SetThreadPriority(poller, THREAD_PRIORITY_ABOVE_NORMAL);

  for (;;) {
    HANDLE handles[2 + MaxPending + MaxMirrors];
    DWORD count = 0;
    handles[count++] = shared.changed;
    handles[count++] = network.listenEvent;
    for (const auto& peer : network.peers) {
      if (count < sizeof handles / sizeof handles[0]) handles[count++] = peer->connection.event;
    }
    if (WaitForMultipleObjects(count, handles, FALSE, 50) == WAIT_FAILED) {
      MirrorLog::line("waiting for the network failed (error %lu)", GetLastError());
      MirrorLog::close();
      return 1;
    }
    acceptConnections(network, key);

    Snapshot current;
    EnterCriticalSection(&shared.lock);
    current = shared.snapshot;
    LeaveCriticalSection(&shared.lock);
    const DWORD now = GetTickCount();
    current = judged(current, now);

    for (auto& peer : network.peers) {
      if (peer->closed) continue;
      std::string reason;
      if (!servePeer(network, *peer, current, now, reason)) closePeer(network, *peer, reason);
    }
    network.peers.erase(std::remove_if(network.peers.begin(), network.peers.end(),
                                       [](const std::unique_ptr<Peer>& peer) { return peer->closed; }),
                        network.peers.end());
  }
}

}  // namespace Mirror
