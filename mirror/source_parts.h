// The source role's parts and the one record they share. The role (see source_role.cpp) runs on
// two threads: the poll thread (source_poll.cpp) reads the simulator and publishes what it read,
// and sends the changes to the mirrors itself; the main thread runs the network loop
// (source_network.cpp: the connections, their handshakes and the admission rules) and the status
// window (source_role.cpp). Source holds all of it: what the poll thread publishes, the network
// loop's state and what the status window shows.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "line_limit/line_limit.h"
#include "mirror/admission.h"
#include "mirror/connection.h"
#include "mirror/mirror_options.h"
#include "net/event_loop.h"
#include "net/net_socket.h"

namespace Mirror {
namespace SourceParts {

constexpr std::size_t MaxMirrors = 8;
constexpr std::size_t MaxPending = Admission::DefaultBudget;
// A pass at least this often, whatever happens on the sockets: heartbeats and time-outs are due.
constexpr unsigned PassMs = 50;
constexpr unsigned HeartbeatMs = 200;
constexpr unsigned MirrorSilenceMs = 5000;  // mirrors send a keepalive ten times a second
// Lines about connections that have not proved themselves, each second; the rest are counted.
constexpr unsigned StrangerLinesPerSecond = 10;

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

struct Peer {
  Connection connection;
  long events = 0;  // what the loop saw on its socket since the last pass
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
  // The network loop's alone, as the gate below.
  Net::EventLoop loop;
  Net::Acceptor acceptor;
  std::vector<std::unique_ptr<Peer>> peers;  // in the order they connected
  unsigned nextId = 1;
  // The network loop's alone (the poll thread only sends): no lock. The rules' draws are seeded
  // from the system's random numbers at the start.
  Admission::SeededChance chance{0};
  Admission::Gate gate{chance, MaxPending};
  // One line per event about connections that have not proved themselves, up to
  // StrangerLinesPerSecond a second; what is held back is counted in one line afterwards.
  LineLimit strangers{StrangerLinesPerSecond};
  unsigned long long refused = 0;  // connections closed at once by the admission rules
  unsigned long long evicted = 0;  // pending handshakes dropped for a newer connection
  unsigned long long wrongProofs = 0;
  bool stalled = false;  // the link is up but no exchange has ended for LinkDownAfterMs (logged)
};

// What the status window shows; the network loop's thread's alone (it owns the window too).
struct Status {
  bool linkUp = false;     // as the mirrors are told it
  unsigned mirrors = 0;    // authenticated connections
  bool web = false;
  std::string tabletUrl;   // holds the web gauge's token: for the screen, never for the log
};

// The role's record.
struct Source {
  Shared shared;
  Network network;
  Status status;
};

// source_poll.cpp: the poll thread; `source` is the Source.
DWORD WINAPI pollThread(void* source);

// source_network.cpp. Sends the authenticated mirrors what changed (the poll thread, under the
// network's lock).
void sendChangesNow(Source& source, const Snapshot& snapshot);
// The network loop's pass after each turn: the peers' input, their heartbeats and time-outs,
// then the newcomers.
void networkPass(Source& source, const Key& key);
// Closes every connection, at the end.
void closeEveryPeer(Source& source);

}  // namespace SourceParts
}  // namespace Mirror
