// The source, on the simulator's PC. Two threads:
//  - the poll thread is a client of the simulator's server through SimLink: it opens the link,
//    reopens it once a second while it is down, and reads the items about every millisecond,
//    publishing them when they change. It only ever reads: nothing that arrives over the network
//    reaches it, so no peer can make it write into the simulator.
//  - the main thread is the network loop: it accepts mirrors, runs their handshakes, and sends
//    each authenticated mirror the full set of values once and then the changes, with a short
//    state frame when nothing changed for HeartbeatMs.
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
#include "mirror/net_socket.h"
#include "mirror/roles.h"
#include "simlink/sim_link.h"

namespace Mirror {
namespace {

constexpr std::size_t MaxConnections = 8;
constexpr unsigned HeartbeatMs = 200;
constexpr unsigned MirrorSilenceMs = 5000;  // mirrors send a keepalive every second
constexpr DWORD ReopenMs = 1000;

using Values = std::vector<std::array<std::uint8_t, MirrorFrame::MaxItemSize>>;

struct Snapshot {
  bool up = false;
  Values values;
};

// What the poll thread publishes for the network loop; held only while copying.
struct Shared {
  CRITICAL_SECTION lock;
  HANDLE changed = nullptr;  // auto-reset: set after each publish
  std::vector<ItemSpec> items;
  Snapshot snapshot;
};

Shared shared;

void publish(const Snapshot& snapshot) {
  EnterCriticalSection(&shared.lock);
  shared.snapshot = snapshot;
  LeaveCriticalSection(&shared.lock);
  SetEvent(shared.changed);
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
      publish(now);
      last = now;
      continue;
    }
    now.up = true;
    if (now.up != last.up || now.values != last.values) {
      publish(now);
      last = now;
    }
    Sleep(1);
  }
}

struct Peer {
  Connection connection;
  WSAEVENT event = WSA_INVALID_EVENT;
};

MirrorFrame::Update updateBetween(const std::vector<ItemSpec>& items, const Snapshot& before, const Snapshot& after,
                                  bool all) {
  MirrorFrame::Update update;
  update.simulatorUp = after.up;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!all && before.values[i] == after.values[i]) continue;
    MirrorFrame::Item& item = update.items[update.count++];
    item.offset = items[i].offset;
    item.size = static_cast<std::uint16_t>(items[i].size);
    std::memcpy(item.bytes, after.values[i].data(), items[i].size);
  }
  return update;
}

void closePeer(Peer& peer, const std::string& reason) {
  MirrorLog::line("connection %u from %s closed: %s", peer.connection.id, peer.connection.peer.c_str(), reason.c_str());
  NetSocket::closeSocket(peer.connection.socket);
  WSACloseEvent(peer.event);
  peer.event = WSA_INVALID_EVENT;
}

}  // namespace

int runSource(const Options& options, const std::vector<std::uint8_t>& key) {
  InitializeCriticalSection(&shared.lock);
  shared.changed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  shared.items = sourceItems(options);
  shared.snapshot.values.assign(shared.items.size(), {});

  std::string error;
  SOCKET listener = NetSocket::listenOn(options.listenAddress, options.port, error);
  if (listener == INVALID_SOCKET) {
    MirrorLog::line("can't listen on %s:%u: %s", options.listenAddress.c_str(), options.port, error.c_str());
    return 1;
  }
  WSAEVENT listenEvent = WSACreateEvent();
  WSAEventSelect(listener, listenEvent, FD_ACCEPT);
  MirrorLog::line("source listening on %s:%u, %u items", options.listenAddress.c_str(), options.port,
                  static_cast<unsigned>(shared.items.size()));

  HANDLE poller = CreateThread(nullptr, 0, pollThread, nullptr, 0, nullptr);
  if (poller == nullptr) {
    MirrorLog::line("can't start the poll thread");
    return 1;
  }
  SetThreadPriority(poller, THREAD_PRIORITY_ABOVE_NORMAL);

  std::vector<std::unique_ptr<Peer>> peers;
  Snapshot sent;
  sent.values.assign(shared.items.size(), {});
  unsigned nextId = 1;
  for (;;) {
    HANDLE handles[2 + MaxConnections];
    DWORD count = 0;
    handles[count++] = shared.changed;
    handles[count++] = listenEvent;
    for (const auto& peer : peers) handles[count++] = peer->event;
    WaitForMultipleObjects(count, handles, FALSE, 50);
    WSAResetEvent(listenEvent);

    for (;;) {
      SOCKET accepted = accept(listener, nullptr, nullptr);
      if (accepted == INVALID_SOCKET) break;
      const std::string from = NetSocket::peerName(accepted);
      if (peers.size() >= MaxConnections) {
        MirrorLog::line("connection from %s refused: %u mirrors already", from.c_str(), static_cast<unsigned>(MaxConnections));
        NetSocket::closeSocket(accepted);
        continue;
      }
      auto peer = std::make_unique<Peer>();
      peer->event = WSACreateEvent();
      peer->connection.peer = from;
      WSAEventSelect(accepted, peer->event, FD_READ | FD_WRITE | FD_CLOSE);
      NetSocket::setNoDelay(accepted);
      MirrorLog::line("connection %u from %s", nextId, from.c_str());
      std::string reason;
      if (!beginHandshake(peer->connection, accepted, nextId++, MirrorFrame::Role::Source, reason)) {
        closePeer(*peer, reason);
        continue;
      }
      peers.push_back(std::move(peer));
    }

    Snapshot current;
    EnterCriticalSection(&shared.lock);
    current = shared.snapshot;
    LeaveCriticalSection(&shared.lock);
    const bool changed = current.up != sent.up || current.values != sent.values;
    const MirrorFrame::Update changes = updateBetween(shared.items, sent, current, false);
    const MirrorFrame::Update everything = updateBetween(shared.items, sent, current, true);
    sent = current;

    const DWORD now = GetTickCount();
    for (auto& peer : peers) {
      Connection& connection = peer->connection;
      WSANETWORKEVENTS events;
      WSAEnumNetworkEvents(connection.socket, peer->event, &events);
      std::string reason;
      Received received;
      bool ok = receive(connection, key, received, reason) && flush(connection, reason);
      if (ok && received.authenticated) {
        MirrorLog::line("connection %u authenticated", connection.id);
        std::vector<std::uint8_t> out;
        MirrorFrame::encodeUpdate(everything, out);
        ok = send(connection, out, reason);
      } else if (ok && connection.authenticated &&
                 (changed || GetTickCount() - connection.lastSentTick >= HeartbeatMs)) {
        std::vector<std::uint8_t> out;
        MirrorFrame::encodeUpdate(changes, out);
        ok = send(connection, out, reason);
      }
      if (ok && timedOut(connection, now, MirrorSilenceMs, reason)) ok = false;
      if (!ok) closePeer(*peer, reason);
    }
    peers.erase(std::remove_if(peers.begin(), peers.end(),
                               [](const std::unique_ptr<Peer>& peer) { return peer->event == WSA_INVALID_EVENT; }),
                peers.end());
  }
}

}  // namespace Mirror
