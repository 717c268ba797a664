// The mirror, on the gauge's PC. Two threads:
//  - the main thread owns the server window (class UIPCMAIN, the registered message) and serves
//    each exchange from the latest values through the server core's read-only serving: reads of
//    items the source does not send are answered with zeros, the client's handshake write (its
//    version, into the version words) is absorbed, a block with any other write is refused
//    whole, and nothing is ever forwarded.
//  - the network thread connects to the source, reconnects once a second while it can't, and
//    stores what the source sends.
// Values are served only while they are young: the source says with each update how old its
// values were when it sent them, and echoes the latest keepalive it had taken, so their age on
// the mirror's own clock counts the time since that keepalive left too (keepalive_times.h); once
// they are older than Freshness::StaleAfterMs by that measure (a simulator that holds the
// source's exchanges, a stalled source or network, a relay that holds frames back) every
// exchange is refused, whatever frames arrive. So while the source, its simulator or the network is away the window stays but every
// exchange is refused (answer 0): the gauge's link fails, its lamp flickers, and its own
// reconnects succeed again by themselves once young values flow.
// Log lines are written after the state's lock is let go, so the exchanges never wait on them.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/clock.h"
#include "mirror/connection.h"
#include "mirror/mirror_log.h"
#include "mirror/mirror_trace.h"
#include "mirror/net_socket.h"
#include "mirror/roles.h"
#include "simlink/freshness.h"
#include "simserver/server_window.h"
#include "simserver/status_window.h"

namespace Mirror {
namespace {

constexpr std::int64_t ReconnectMs = 1000;
constexpr unsigned ConnectTimeoutMs = 2000;
// Often, since the values' age on the mirror's clock counts from the keepalive an update echoes.
constexpr unsigned KeepaliveMs = 100;
// The source sends at least every 200 ms; a second without a frame is a source gone.
constexpr unsigned SourceSilenceMs = 1000;

struct State {
  CRITICAL_SECTION lock;
  SimServer::DataArea data;
  bool authenticated = false;  // a source has proved itself on the current connection
  bool simulatorUp = false;    // as the source last said
  bool haveValues = false;     // the current connection's first update has arrived
  std::int64_t valuesMs = 0;   // when the values were taken, by clockMs() (arrival less their age)
  std::uint32_t served = 0;
  std::uint32_t refused = 0;
  std::uint32_t writesRefused = 0;
  bool serving = false;  // as last logged
  bool storedSinceServed = false;  // for the bench's path trace
};

State state;

// The main thread's: the gauge's block, kept mapped between its exchanges. Let go when an
// exchange is refused (the gauge then closes its link and frees the block's name) and when no
// exchange has come for a timer tick.
struct Blocks {
  SimServer::BlockCache cache;
  std::int64_t lastExchangeMs = 0;  // clockMs()
};

Blocks blocks;

// True when an exchange may be served now. `changed` says whether that differs from the last
// time asked, for a log line once the lock is let go.
bool liveLocked(std::int64_t nowMs, bool& changed) {
  const bool live = state.authenticated && state.haveValues &&
                    Freshness::valuesLive(state.simulatorUp, Freshness::ageMs(state.valuesMs, nowMs));
  changed = live != state.serving;
  state.serving = live;
  return live;
}

void logLive(bool live) {
  MirrorLog::line(live ? "serving the gauge" : "refusing exchanges: no young values from the source");
}

LRESULT serveExchange(WPARAM atom) {
  blocks.lastExchangeMs = clockMs();
  SimServer::ExchangeBlock block(atom, blocks.cache);
  if (block.status() != SimServer::ExchangeBlock::Status::Ok) return 0;
  const SimServer::ParsedBlock& parsed = block.parse();
  bool changed = false;
  bool logWrite = false;
  EnterCriticalSection(&state.lock);
  const bool live = liveLocked(clockMs(), changed);
  SimServer::ReadOnlyAnswer answer = SimServer::ReadOnlyAnswer::Malformed;
  if (live) answer = SimServer::serveReadOnly(parsed, block.live(), state.data);
  if (answer == SimServer::ReadOnlyAnswer::Served) {
    ++state.served;
    if (state.storedSinceServed) MIRROR_TRACE("served");
    state.storedSinceServed = false;
  } else {
    ++state.refused;
  }
  if (answer == SimServer::ReadOnlyAnswer::WriteRefused) logWrite = state.writesRefused++ % 1000 == 0;
  LeaveCriticalSection(&state.lock);
  if (changed) logLive(live);
  if (logWrite) MirrorLog::line("refused a write: the mirror is read-only");
  if (answer != SimServer::ReadOnlyAnswer::Served) blocks.cache.release();
  return answer == SimServer::ReadOnlyAnswer::Served ? 1 : 0;
}

std::vector<std::string> statusLines() {
  char lines[2][128];
  EnterCriticalSection(&state.lock);
  std::snprintf(lines[0], sizeof lines[0], "source: %s", state.serving ? "live" : "away");
  std::snprintf(lines[1], sizeof lines[1], "exchanges served: %u, refused: %u", state.served, state.refused);
  LeaveCriticalSection(&state.lock);
  return {lines[0], lines[1]};
}

// Every 250 ms: a change of liveness is logged even while no exchange comes, and an idle
// block is let go.
void onTick() {
  bool changed = false;
  EnterCriticalSection(&state.lock);
  const std::int64_t nowMs = clockMs();
  const bool live = liveLocked(nowMs, changed);
  LeaveCriticalSection(&state.lock);
  if (changed) logLive(live);
  if (nowMs - blocks.lastExchangeMs > 250) blocks.cache.release();
}

// An update from the source; `keepalives` are the connection's, to date its values by.
bool storeUpdate(const MirrorFrame::Update& update, const KeepaliveTimes& keepalives) {
  // An echo of a keepalive too old to be kept: values of unknown age, which are never served.
  std::int64_t takenMs = 0;
  if (!keepalives.valuesTakenMs(update.echo, update.ageMs, takenMs)) {
    takenMs = clockMs() - 2 * Freshness::StaleAfterMs;
  }
  bool stored = true;
  EnterCriticalSection(&state.lock);
  if (!state.haveValues) state.data = SimServer::DataArea();  // nothing left from an earlier source
  for (std::uint32_t i = 0; i < update.count && stored; ++i) {
    stored = state.data.store(update.items[i].offset, update.items[i].size, update.items[i].bytes);
  }
  const bool linkChanged = update.simulatorUp != state.simulatorUp;
  state.simulatorUp = update.simulatorUp;
  state.haveValues = stored;
  state.valuesMs = takenMs;
  if (update.count != 0) {
    MIRROR_TRACE("stored");
    state.storedSinceServed = true;
  }
  LeaveCriticalSection(&state.lock);
  if (linkChanged) MirrorLog::line(update.simulatorUp ? "source's simulator link up" : "source's simulator link down");
  return stored;
}

void connectionEnded() {
  bool changed = false;
  EnterCriticalSection(&state.lock);
  state.authenticated = false;
  state.haveValues = false;
  state.simulatorUp = false;
  const bool live = liveLocked(clockMs(), changed);
  LeaveCriticalSection(&state.lock);
  if (changed) logLive(live);
}

struct NetworkArgs {
  const Options* options;
  const Key* key;
};

// One connection to the source, from connect to close.
void runConnection(SOCKET socket, unsigned id, const Options& options, const Key& key) {
  Connection connection;
  connection.peer = options.sourceHost + ":" + std::to_string(options.port);
  std::string reason;
  bool ok = open(connection, socket, id, MirrorFrame::Role::Mirror, key, reason);
  while (ok) {
    if (WaitForSingleObject(connection.event, 50) == WAIT_FAILED) {
      reason = "waiting for the network failed (error " + std::to_string(GetLastError()) + ")";
      break;
    }
    WSANETWORKEVENTS events;
    if (WSAEnumNetworkEvents(connection.socket, connection.event, &events) != 0) {
      reason = "can't watch the socket (error " + std::to_string(WSAGetLastError()) + ")";
      break;
    }
    Received received;
    received.onUpdate = [&connection](const MirrorFrame::Update& update) {
      return storeUpdate(update, connection.keepalives);
    };
    if (events.lNetworkEvents & (FD_READ | FD_CLOSE)) {
      ok = receive(connection, received, reason);
    } else if (!connection.pending.empty()) {
      ok = flush(connection, reason);
    }
    if (ok && received.authenticated) {
      MirrorLog::line("source %s authenticated", connection.peer.c_str());
      EnterCriticalSection(&state.lock);
      state.authenticated = true;
      LeaveCriticalSection(&state.lock);
    }
    if (ok && authenticated(connection) && clockMs() - connection.lastSentMs >= KeepaliveMs) {
      ok = sendKeepalive(connection, reason);
    }
    if (ok && timedOut(connection, clockMs(), MirrorHandshakeMs, SourceSilenceMs, reason)) ok = false;
  }
  MirrorLog::line("connection to source %s closed: %s", connection.peer.c_str(), reason.c_str());
  connectionEnded();
  close(connection);
}

DWORD WINAPI networkThread(void* argument) {
  const auto* args = static_cast<const NetworkArgs*>(argument);
  std::string lastError;
  unsigned id = 0;
  for (;;) {
    const std::int64_t attempt = clockMs();
    std::string error;
    SOCKET socket = NetSocket::connectTo(args->options->sourceHost, args->options->port, ConnectTimeoutMs, error);
    if (socket != INVALID_SOCKET) {
      lastError.clear();
      MirrorLog::line("connected to source %s:%u", args->options->sourceHost.c_str(), args->options->port);
      runConnection(socket, ++id, *args->options, *args->key);
    } else if (error != lastError) {
      MirrorLog::line("source unreachable: %s", error.c_str());
      lastError = error;
    }
    const std::int64_t spent = clockMs() - attempt;
    if (spent < ReconnectMs) Sleep(static_cast<DWORD>(ReconnectMs - spent));
  }
}

}  // namespace

int runMirror(const Options& options, const Key& key) {
  InitializeCriticalSection(&state.lock);
  SimServer::StatusOwner owner;
  owner.exchange = serveExchange;
  owner.tick = onTick;
  owner.lines = statusLines;
  SimServer::StatusWindow window;
  if (!window.registerClass(SimServer::ServerClass, owner) || !window.open("Vek mirror", 300, 90, options.hidden)) {
    MirrorLog::line("can't set up the server window (error %lu)", GetLastError());
    return 1;
  }
  MirrorLog::line("mirror of %s:%u ready pid=%lu", options.sourceHost.c_str(), options.port,
                  static_cast<unsigned long>(GetCurrentProcessId()));
  static NetworkArgs args{&options, &key};
  if (CreateThread(nullptr, 0, networkThread, &args, 0, nullptr) == nullptr) {
    MirrorLog::line("can't start the network thread");
    return 1;
  }
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  MirrorLog::line("exit closed");
  return 0;
}

}  // namespace Mirror
