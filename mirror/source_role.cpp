// The source, on the simulator's PC. Two threads:
//  - the poll thread runs the link's loop (simlink/link_loop.h): it opens the link, reopens it
//    once a second while it is down, and reads the items, one exchange after another. It
//    publishes a snapshot of the values, whether the link is up, and when the last successful
//    exchange ended. When the values or the link change it sends the changes to the
//    authenticated mirrors itself, at once: waking the network loop for it would add a thread's
//    wake-up to every change's way to the gauge. It only ever reads from the simulator: nothing
//    that arrives over the network reaches it, so no peer can make it write into the simulator.
//  - the main thread is the network loop: it accepts connections, runs their handshakes, sends
//    each newly authenticated mirror the full set of values, and a heartbeat with the values'
//    age when nothing changed for HeartbeatMs. Once no exchange has ended for
//    Freshness::LinkDownAfterMs (a simulator that holds the exchange, and with it the poll
//    thread), it tells the mirrors the link is down.
//    The same thread owns the status window (unless --hidden), whose messages it takes between
//    its waits: the simulator link, the mirrors and browsers connected, and with the web gauge
//    the tablet's address as text and as a QR code. Closing the window ends the source: the
//    poll thread stops (closing the link), the connections and the web gauge close.
// The connections are the network loop's; the poll thread sends on them under the same lock.
// Connections that have not proved themselves answer to the admission rules (admission.h): a
// budget of their own apart from the up to MaxMirrors authenticated mirrors, two per address,
// HandshakeMs each to finish, never pushed out by a newcomer before they had ProtectMs to
// answer, and a wait after wrong proofs. Each pass reads the peers' input before it accepts
// anyone, and accepts until the listener's queue is empty: a connection the rules do not admit
// costs only its accept and close, so a storm of them never builds a queue that a mirror would
// wait behind.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "line_limit/line_limit.h"
#include "mirror/admission.h"
#include "mirror/connection.h"
#include "mirror/mirror_log.h"
#include "mirror/mirror_trace.h"
#include "mirror/net_socket.h"
#include "mirror/roles.h"
#include "simlink/freshness.h"
#include "simlink/link_loop.h"
#include "common/sim_link_result.h"
#include "simserver/status_window.h"
#include "web/tablet_code.h"
#include "web/web_gauge.h"

namespace Mirror {
namespace {

constexpr std::size_t MaxMirrors = 8;
constexpr std::size_t MaxPending = Admission::DefaultBudget;
// Accepts in one pass before the peers are served again; the listener's event is set again when
// the queue may hold more.
constexpr std::size_t MaxAcceptsPerPass = 64;
constexpr unsigned HeartbeatMs = 200;
constexpr unsigned MirrorSilenceMs = 5000;  // mirrors send a keepalive ten times a second
// Lines about connections that have not proved themselves, each second; the rest are counted.
constexpr unsigned StrangerLinesPerSecond = 10;
// Once the window is closed, how long the poll thread has to end its exchange and close the
// link; one that a simulator holds longer is left to the process's end.
constexpr DWORD PollerStopMs = 3000;
// The status window: its own class, never the simulator's server class that the poll thread's
// link looks for. Each cell of the QR code is this many pixels square: a camera, and zbarimg,
// read it from the screen.
constexpr char StatusClass[] = "VekSourceStatus";
constexpr char StatusTitle[] = "Vek source";
constexpr int CodeCellPx = 5;

using Values = std::vector<std::array<std::uint8_t, MirrorFrame::MaxItemSize>>;

struct Snapshot {
  bool up = false;
  // When the last successful exchange ended. An exchange that takes long but ends (a machine
  // too busy to run the simulator's server promptly) starts the age afresh; one that never ends
  // (a simulator that holds it) lets it grow. Milliseconds of clockMs().
  std::int64_t lastExchangeMs = 0;
  Values values;
};

// What the poll thread publishes for the network loop; held only while copying.
struct Shared {
  CRITICAL_SECTION lock;
  SourceItems items;
  Snapshot snapshot;
  std::atomic<bool> stopping{false};  // the window was closed: the poll thread ends its loop
};

Shared shared;

void publish(const Snapshot& snapshot) {
  EnterCriticalSection(&shared.lock);
  shared.snapshot = snapshot;
  LeaveCriticalSection(&shared.lock);
}

void sendChangesNow(const Snapshot& snapshot);

// The two speeds, the link state and when it last answered, to the web gauge (nothing unless
// it runs).
void publishToWeb(const Snapshot& snapshot) {
  double speeds[2] = {0.0, 0.0};
  for (std::size_t engine = 0; engine < 2; ++engine) {
    const std::size_t at = shared.items.speeds[engine];
    if (at != SourceItems::None) std::memcpy(&speeds[engine], snapshot.values[at].data(), sizeof(double));
  }
  WebGauge::publish(speeds[0], speeds[1], snapshot.up, snapshot.lastExchangeMs);
}

// The poll thread's side of the link's loop.
class Poller : public LinkLoop::Listener {
 public:
  Poller() {
    last_.values.assign(shared.items.items.size(), {});
    now_ = last_;
  }

  void openFailed(SimLinkResult result) override {
    if (result != lastFailure_) MirrorLog::line("simulator link down: %s", simLinkResultName(result));
    lastFailure_ = result;
  }

  void opened() override {
    lastFailure_ = SimLinkResult::Ok;
    MirrorLog::line("simulator link up");
  }

  void exchanged(const std::vector<std::vector<std::uint8_t>>& values, std::int64_t beganUs,
                 std::int64_t endedUs) override {
    for (std::size_t i = 0; i < values.size(); ++i) std::memcpy(now_.values[i].data(), values[i].data(), values[i].size());
    now_.up = true;
    now_.lastExchangeMs = endedUs / 1000;
    publishToWeb(now_);
    publish(now_);
    if (now_.up != last_.up || now_.values != last_.values) {
      if (now_.values != last_.values) MIRROR_TRACE_CHANGE(beganUs, endedUs);
      sendChangesNow(now_);
    }
    last_ = now_;
  }

  bool stopping() override { return shared.stopping.load(); }

  void lost(SimLinkResult result, std::size_t answered) override {
    lastFailure_ = result;
    if (result != SimLinkResult::Ok) {
      MirrorLog::line("simulator link lost: %s", simLinkResultName(result));
    } else {
      MirrorLog::line("simulator link lost: the server answered %u of %u items",
                      static_cast<unsigned>(answered), static_cast<unsigned>(shared.items.items.size()));
    }
    now_.up = false;
    publishToWeb(now_);
    publish(now_);
    sendChangesNow(now_);
    last_ = now_;
  }

 private:
  Snapshot last_;
  Snapshot now_;
  SimLinkResult lastFailure_ = SimLinkResult::Ok;
};

DWORD WINAPI pollThread(void*) {
  std::vector<LinkLoop::Item> items;
  for (const ItemSpec& item : shared.items.items) items.push_back({item.offset, item.size});
  Poller poller;
  LinkLoop::run(items, poller);
  return 0;
}

struct Peer {
  Connection connection;
  Admission::Address address = 0;
  Snapshot sent;  // what this mirror has been told
  bool closed = false;
  std::string failure;  // a send of the poll thread failed: the loop closes the connection
};

// The network loop's state. `lock` is held by the loop while it works on the connections (not
// while it waits) and by the poll thread while it sends changes.
struct Network {
  CRITICAL_SECTION lock;
  SOCKET listener = INVALID_SOCKET;
  WSAEVENT listenEvent = WSA_INVALID_EVENT;
  std::vector<std::unique_ptr<Peer>> peers;  // in the order they connected
  unsigned nextId = 1;
  // The network loop's alone (the poll thread only sends): no lock.
  Admission::Gate gate{MaxPending};
  // One line per event about connections that have not proved themselves, up to
  // StrangerLinesPerSecond a second; what is held back is counted in one line afterwards.
  LineLimit strangers{StrangerLinesPerSecond};
  unsigned long long refused = 0;  // connections closed at once by the admission rules
  unsigned long long evicted = 0;  // pending handshakes dropped for a newer connection
  bool stalled = false;  // the link is up but no exchange has ended for LinkDownAfterMs (logged)
};

Network network;

// What the status window shows; the network loop's thread's alone (it owns the window too).
struct Status {
  bool linkUp = false;     // as the mirrors are told it
  unsigned mirrors = 0;    // authenticated connections
  bool web = false;
  std::string tabletUrl;   // holds the web gauge's token: for the screen, never for the log
};

Status status;

std::vector<std::string> statusLines() {
  std::vector<std::string> lines;
  lines.push_back(std::string("simulator link: ") + (status.linkUp ? "up" : "down"));
  lines.push_back("mirrors connected: " + std::to_string(status.mirrors));
  if (status.web) {
    lines.push_back("browsers connected: " + std::to_string(WebGauge::browsers()));
    lines.push_back("tablet: " + status.tabletUrl);
  }
  return lines;
}

// Opens the status window, with the tablet's address as a QR code when the web gauge runs.
// The window and its code are on this PC's screen only, as the console line with the address is.
bool openStatusWindow(SimServer::StatusWindow& window) {
  SimServer::StatusOwner owner;
  owner.lines = statusLines;
  if (!window.registerClass(StatusClass, owner) || !window.open(StatusTitle, 240, 110, false)) return false;
  if (status.web) {
    const TabletCode::Cells code = TabletCode::encode(status.tabletUrl);
    if (code.empty()) {
      MirrorLog::line("the web gauge's address is too long for a QR code: the window shows it as text alone");
    } else {
      window.showPicture({code.side, code.dark, CodeCellPx});
    }
  }
  return true;
}

// Takes the window's messages waiting; false once it was closed (WM_QUIT).
bool takeMessages() {
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) return false;
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  return true;
}

// "a.b.c.d" of an address in host byte order.
std::string dotted(Admission::Address address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned>(address >> 24),
                static_cast<unsigned>((address >> 16) & 0xFF), static_cast<unsigned>((address >> 8) & 0xFF),
                static_cast<unsigned>(address & 0xFF));
  return text;
}

// Closes a peer and tells the admission rules how its handshake ended. A wrong proof is always
// logged, with its address's count: a guessing campaign must show however many other strangers
// fill the log.
void closePeer(Network& network, Peer& peer, const std::string& reason, std::int64_t nowMs) {
  Connection& connection = peer.connection;
  if (authenticated(connection)) {
    MirrorLog::line("connection %u from %s closed: %s", connection.id, connection.peer.c_str(), reason.c_str());
  } else if (connection.session && connection.session->fault() == MirrorSession::Fault::WrongKey) {
    const Admission::Penalty penalty = network.gate.wrongProof(connection.id, nowMs);
    MirrorLog::line("connection %u from %s closed: %s; %u wrong proof%s from %s, whose connections are refused "
                    "for %lld ms",
                    connection.id, connection.peer.c_str(), reason.c_str(), penalty.wrongProofs,
                    penalty.wrongProofs == 1 ? "" : "s", dotted(peer.address).c_str(),
                    static_cast<long long>(penalty.waitMs));
  } else {
    network.gate.closed(connection.id);
    if (network.strangers.allow(nowMs)) {
      MirrorLog::line("connection %u from %s closed: %s", connection.id, connection.peer.c_str(), reason.c_str());
    }
  }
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
    MirrorFrame::Item& item = update.items[update.count++];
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
      return std::to_string(MaxPending) + " handshakes pending, none older than " +
             std::to_string(Admission::ProtectMs) + " ms";
    case Admission::Verdict::Admit: break;
  }
  return "admitted";
}

// Starts the handshake of a connection the rules admitted, in place of the one they evicted.
void admit(Network& network, SOCKET accepted, const sockaddr_in& from, unsigned id,
           const Admission::Decision& decision, const Key& key, std::int64_t nowMs) {
  EnterCriticalSection(&network.lock);
  if (decision.evicts) {
    for (auto& peer : network.peers) {
      if (peer->closed || peer->connection.id != decision.evicted) continue;
      ++network.evicted;
      closePeer(network, *peer, "dropped for a newer connection", nowMs);
    }
  }
  auto peer = std::make_unique<Peer>();
  peer->connection.peer = NetSocket::addressName(from);
  peer->address = ntohl(from.sin_addr.s_addr);
  peer->sent.values.assign(shared.items.items.size(), {});
  if (network.strangers.allow(nowMs)) MirrorLog::line("connection %u from %s", id, peer->connection.peer.c_str());
  std::string reason;
  if (open(peer->connection, accepted, id, MirrorFrame::Role::Source, key, reason)) {
    network.peers.push_back(std::move(peer));
  } else {
    closePeer(network, *peer, reason, nowMs);
  }
  LeaveCriticalSection(&network.lock);
}

// Takes every connection waiting in the listener's queue, whatever the event reported: each is
// admitted or closed at once. Reading until the queue is empty also re-enables FD_ACCEPT, so
// nothing of a storm stays queued once it is over.
void acceptConnections(Network& network, const Key& key) {
  WSANETWORKEVENTS events;
  WSAEnumNetworkEvents(network.listener, network.listenEvent, &events);  // resets the event
  const std::int64_t nowMs = clockMs();
  for (std::size_t i = 0; i < MaxAcceptsPerPass; ++i) {
    sockaddr_in from{};
    int fromLength = sizeof from;
    SOCKET accepted = accept(network.listener, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (accepted == INVALID_SOCKET) {
      const int error = WSAGetLastError();
      if (error == WSAEWOULDBLOCK) return;
      if (error == WSAECONNRESET) continue;  // one that gave up while it waited in the queue
      // Out of sockets or memory: the next pass (within 50 ms) tries again.
      if (network.strangers.allow(nowMs)) MirrorLog::line("accepting a connection failed (error %d)", error);
      return;
    }
    const unsigned id = network.nextId;
    const Admission::Decision decision = network.gate.arrive(id, ntohl(from.sin_addr.s_addr), nowMs);
    if (decision.verdict != Admission::Verdict::Admit) {
      NetSocket::closeSocket(accepted);
      ++network.refused;
      if (network.strangers.allow(nowMs)) {
        MirrorLog::line("connection from %s refused: %s", NetSocket::addressName(from).c_str(),
                        refusal(decision).c_str());
      }
      continue;
    }
    ++network.nextId;
    admit(network, accepted, from, id, decision, key, nowMs);
  }
  // The queue may hold more: the next pass comes at once.
  WSASetEvent(network.listenEvent);
}

// Sends an authenticated peer what changed since it was last told, or a heartbeat when it is due
// (`heartbeats`: the network loop's sends).
bool sendChanges(Peer& peer, const Snapshot& current, std::int64_t nowMs, bool heartbeats, std::string& reason) {
  const bool changed = current.up != peer.sent.up || current.values != peer.sent.values;
  // The poll thread may have sent after `nowMs` was read: then none is due.
  const bool heartbeatDue = nowMs - peer.connection.lastSentMs >= HeartbeatMs;
  if (!changed && !(heartbeats && heartbeatDue)) return true;
  const MirrorFrame::Update update = updateBetween(shared.items.items, peer.sent, current, false, nowMs);
  peer.sent = current;
  if (!sendUpdate(peer.connection, update, reason)) return false;
  if (update.count != 0) MIRROR_TRACE("sent");
  return true;
}

// Reads from, and writes to, one peer; false when it must close.
bool servePeer(Network& network, Peer& peer, const Snapshot& current, std::int64_t nowMs, std::string& reason) {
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
    network.gate.authenticated(connection.id);
    std::size_t mirrors = 0;
    for (const auto& other : network.peers) mirrors += !other->closed && authenticated(other->connection) ? 1 : 0;
    if (mirrors > MaxMirrors) {
      reason = "refused: " + std::to_string(MaxMirrors) + " mirrors already";
      return false;
    }
    MirrorLog::line("connection %u authenticated", connection.id);
    peer.sent = current;
    return sendUpdate(connection, updateBetween(shared.items.items, current, current, true, nowMs), reason);
  }
  if (!authenticated(connection)) return !timedOut(connection, nowMs, HandshakeMs, MirrorSilenceMs, reason);
  return sendChanges(peer, current, nowMs, true, reason) &&
         !timedOut(connection, nowMs, HandshakeMs, MirrorSilenceMs, reason);
}

void sendChangesNow(const Snapshot& snapshot) {
  const std::int64_t nowMs = clockMs();
  const Snapshot current = judged(snapshot, nowMs);
  EnterCriticalSection(&network.lock);
  for (auto& peer : network.peers) {
    if (peer->closed || !peer->failure.empty() || !authenticated(peer->connection)) continue;
    std::string reason;
    if (!sendChanges(*peer, current, nowMs, false, reason)) peer->failure = reason;
  }
  LeaveCriticalSection(&network.lock);
}

}  // namespace

int runSource(const Options& options, const Key& key) {
  InitializeCriticalSection(&shared.lock);
  InitializeCriticalSection(&network.lock);
  shared.items = sourceItems(options);
  shared.snapshot.values.assign(shared.items.items.size(), {});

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
                  static_cast<unsigned>(shared.items.items.size()));

  std::vector<std::string> urls;  // the web gauge's addresses, best first
  if (options.web.enabled) {
    WebPolicy::Options web = options.web;
    web.tokenFile = options.keyFile + ".web-token";  // beside the key: a tablet's address lasts
    if (!WebGauge::start(web, [](const char* line) { MirrorLog::line("%s", line); }, urls, error)) {
      MirrorLog::line("%s", error.c_str());
      return 1;
    }
    // The addresses hold the access token: shown once on the console and in the window (on
    // this PC's screen alone), never logged.
    MirrorLog::line("web gauge on %s:%u (open the address shown on the console or in the window)",
                    options.web.listenAddress.c_str(), options.web.port);
    status.web = true;
    status.tabletUrl = urls.front();
  }

  SimServer::StatusWindow window;
  if (!options.hidden && !openStatusWindow(window)) {
    MirrorLog::line("can't open the status window (error %lu)", GetLastError());
    return 1;
  }
  if (options.web.enabled) {
    for (const std::string& url : urls) std::printf("Web gauge: %s\n", url.c_str());
    std::fflush(stdout);
  }

  HANDLE poller = CreateThread(nullptr, 0, pollThread, nullptr, 0, nullptr);
  if (poller == nullptr) {
    MirrorLog::line("can't start the poll thread");
    return 1;
  }
  SetThreadPriority(poller, THREAD_PRIORITY_ABOVE_NORMAL);

  for (;;) {
    HANDLE handles[1 + MaxPending + MaxMirrors];
    DWORD count = 0;
    handles[count++] = network.listenEvent;
    for (const auto& peer : network.peers) {
      if (count < sizeof handles / sizeof handles[0]) handles[count++] = peer->connection.event;
    }
    // The window's messages wake the loop too.
    if (MsgWaitForMultipleObjects(count, handles, FALSE, 50, QS_ALLINPUT) == WAIT_FAILED) {
      MirrorLog::line("waiting for the network failed (error %lu)", GetLastError());
      MirrorLog::close();
      return 1;
    }
    if (!takeMessages()) break;
    EnterCriticalSection(&network.lock);
    Snapshot current;
    EnterCriticalSection(&shared.lock);
    current = shared.snapshot;
    LeaveCriticalSection(&shared.lock);
    const std::int64_t nowMs = clockMs();
    const Snapshot polled = current;
    current = judged(current, nowMs);
    if (polled.up && !current.up && !network.stalled) {
      MirrorLog::line("simulator link stalled: no exchange has ended for %lld ms",
                      static_cast<long long>(ageOf(polled, nowMs)));
    } else if (current.up && network.stalled) {
      MirrorLog::line("simulator link answers again");
    }
    network.stalled = polled.up && !current.up;

    // The peers' input before any newcomer: a proof that has arrived counts before a new
    // connection could push its handshake out.
    unsigned mirrors = 0;
    for (auto& peer : network.peers) {
      if (peer->closed) continue;
      std::string reason = peer->failure;
      if (!reason.empty() || !servePeer(network, *peer, current, nowMs, reason)) {
        closePeer(network, *peer, reason, nowMs);
      } else if (authenticated(peer->connection)) {
        ++mirrors;
      }
    }
    LeaveCriticalSection(&network.lock);
    status.linkUp = current.up;
    status.mirrors = mirrors;

    acceptConnections(network, key);

    EnterCriticalSection(&network.lock);
    network.peers.erase(std::remove_if(network.peers.begin(), network.peers.end(),
                                       [](const std::unique_ptr<Peer>& peer) { return peer->closed; }),
                        network.peers.end());
    LeaveCriticalSection(&network.lock);
    if (const unsigned held = network.strangers.takeHeld(clockMs())) {
      MirrorLog::line("%u more lines about unauthenticated connections not logged (%llu connections refused, "
                      "%llu dropped for newer ones since the start)",
                      held, network.refused, network.evicted);
    }
  }

  // The window was closed.
  shared.stopping = true;
  if (WaitForSingleObject(poller, PollerStopMs) != WAIT_OBJECT_0) {
    MirrorLog::line("the simulator holds an exchange: the link is left to the process's end");
  }
  CloseHandle(poller);
  EnterCriticalSection(&network.lock);
  for (auto& peer : network.peers) {
    if (!peer->closed) closePeer(network, *peer, "the source ends", clockMs());
  }
  network.peers.clear();
  LeaveCriticalSection(&network.lock);
  NetSocket::closeSocket(network.listener);
  network.listener = INVALID_SOCKET;
  WebGauge::stop();
  MirrorLog::line("exit closed");
  return 0;
}

}  // namespace Mirror
