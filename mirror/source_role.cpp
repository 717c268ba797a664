// The source, on the simulator's PC: this file starts it, shows its status window and runs its
// network loop until the window is closed; its two sides are source_poll.cpp and
// source_network.cpp, its one record source_parts.h's Source. Two threads:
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
// HandshakeMs each to finish, pushed out by a newcomer once they had their chance (silent after
// a round trip, or ProtectMs), and a wait after wrong proofs. Each pass reads the peers' input
// before it accepts anyone (and tells the rules so), and accepts until the listener's queue is
// empty: a connection the rules do not admit costs only its accept and close, so a storm of them
// never builds a queue that a mirror would wait behind.
#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/clock.h"
#include "mirror/mirror_log.h"
#include "mirror/roles.h"
#include "mirror/source_parts.h"
#include "secret/secret_win.h"
#include "simserver/status_window.h"
#include "web/tablet_code.h"
#include "web/web_gauge.h"

namespace Mirror {
namespace {

using namespace SourceParts;

// Once the window is closed, how long the poll thread has to end its exchange and close the
// link; one that a simulator holds longer is left to the process's end.
constexpr DWORD PollerStopMs = 3000;
// The status window: its own class, never the simulator's server class that the poll thread's
// link looks for. Each cell of the QR code is this many pixels square: a camera, and zbarimg,
// read it from the screen.
constexpr char StatusClass[] = "VekSourceStatus";
constexpr char StatusTitle[] = "Vek source";
constexpr int CodeCellPx = 5;

std::vector<std::string> statusLines(const Source& source) {
  std::vector<std::string> lines;
  lines.push_back(std::string("simulator link: ") + (source.status.linkUp ? "up" : "down"));
  lines.push_back("mirrors connected: " + std::to_string(source.status.mirrors));
  if (source.status.web) {
    lines.push_back("browsers connected: " + std::to_string(WebGauge::browsers()));
    lines.push_back("tablet: " + source.status.tabletUrl);
  }
  return lines;
}

// Opens the status window, with the tablet's address as a QR code when the web gauge runs.
// The window and its code are on this PC's screen only, as the console line with the address is.
bool openStatusWindow(const Source& source, SimServer::StatusWindow& window) {
  SimServer::StatusOwner owner;
  owner.lines = [&source] { return statusLines(source); };
  if (!window.registerClass(StatusClass, owner) || !window.open(StatusTitle, 240, 110, false)) return false;
  if (source.status.web) {
    const TabletCode::Cells code = TabletCode::encode(source.status.tabletUrl);
    if (code.empty()) {
      MirrorLog::line("the web gauge's address is too long for a QR code: the window shows it as text alone");
    } else {
      window.showPicture({code.side, code.dark, CodeCellPx});
    }
  }
  return true;
}

}  // namespace

int runSource(const Options& options, const Key& key) {
  // The role's one record, for the process's whole run: the poll thread may still be inside an
  // exchange a simulator holds when this returns.
  static Source source;
  InitializeCriticalSection(&source.shared.lock);
  InitializeCriticalSection(&source.network.lock);
  std::uint64_t seed = 0;
  if (!Secret::randomBytes(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed)) {
    MirrorLog::line("no random numbers from the system's cryptography API for the admission rules");
    return 1;
  }
  source.network.chance = Admission::SeededChance(seed);
  source.shared.items = sourceItems(options);
  source.shared.snapshot.values.assign(source.shared.items.items.size(), {});

  std::string error;
  source.network.listener = Net::listenOn(options.listenAddress, options.port, Net::Family::IPv4, error);
  if (source.network.listener == INVALID_SOCKET) {
    MirrorLog::line("can't listen on %s:%u: %s", options.listenAddress.c_str(), options.port, error.c_str());
    return 1;
  }
  source.network.acceptor = Net::Acceptor(source.network.listener);
  // Every pass takes the listener's queue: the accept events only wake the loop.
  if (!source.network.loop.watch(source.network.listener, FD_ACCEPT, [](long) {}, error)) {
    MirrorLog::line("can't watch the listening socket: %s", error.c_str());
    return 1;
  }
  MirrorLog::line("source listening on %s:%u, %u items", options.listenAddress.c_str(), options.port,
                  static_cast<unsigned>(source.shared.items.items.size()));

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
    source.status.web = true;
    source.status.tabletUrl = urls.front();
  }

  SimServer::StatusWindow window;
  if (!options.hidden && !openStatusWindow(source, window)) {
    MirrorLog::line("can't open the status window (error %lu)", GetLastError());
    return 1;
  }
  if (options.web.enabled) {
    for (const std::string& url : urls) std::printf("Web gauge: %s\n", url.c_str());
    std::fflush(stdout);
  }

  HANDLE poller = CreateThread(nullptr, 0, pollThread, &source, 0, nullptr);
  if (poller == nullptr) {
    MirrorLog::line("can't start the poll thread");
    return 1;
  }
  SetThreadPriority(poller, THREAD_PRIORITY_ABOVE_NORMAL);

  // One pass after every turn of the loop: the window's messages, the sockets' events and the
  // pass timer all end in it.
  source.network.loop.takeMessages();
  source.network.loop.every(PassMs, [] {});
  source.network.loop.afterTurn([&key] { networkPass(source, key); });
  if (!source.network.loop.run(error)) {
    MirrorLog::line("waiting for the network failed: %s", error.c_str());
    MirrorLog::close();
    return 1;
  }

  // The window was closed.
  source.shared.stopping = true;
  if (WaitForSingleObject(poller, PollerStopMs) != WAIT_OBJECT_0) {
    MirrorLog::line("the simulator holds an exchange: the link is left to the process's end");
  }
  CloseHandle(poller);
  closeEveryPeer(source);
  source.network.loop.forget(source.network.listener);
  Net::closeSocket(source.network.listener);
  source.network.listener = INVALID_SOCKET;
  WebGauge::stop();
  MirrorLog::line("exit closed");
  return 0;
}

}  // namespace Mirror
