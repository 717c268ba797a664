// The mirror, on the gauge's PC. Two threads:
//  - the main thread owns the server window (class UIPCMAIN, the registered message) and
//    serves each exchange from the latest values, through the same server core as the
//    simulator stand-in. Reads of items the source does not send are answered with zeros. The
//    client's handshake write (its version, into the version words) is absorbed; a block with
//    any other write is refused whole, and nothing is ever forwarded.
//  - the network thread connects to the source, reconnects once a second while it can't, and
//    stores what the source sends.
// While the source, its simulator or the network is away the window stays but every exchange
// is refused (answer 0), so the gauge's link fails, its lamp flickers, and its own reconnects
// succeed again by themselves once values flow.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "mirror/connection.h"
#include "mirror/mirror_log.h"
#include "mirror/net_socket.h"
#include "mirror/roles.h"
#include "simserver/server_window.h"

namespace Mirror {
namespace {

constexpr DWORD ReconnectMs = 1000;
constexpr unsigned ConnectTimeoutMs = 2000;
constexpr unsigned KeepaliveMs = 1000;
// The source sends at least every 200 ms; a second without anything is a source gone.
constexpr unsigned SourceSilenceMs = 1000;
// Values older than this are not served: the source or the network has stalled.
constexpr DWORD StaleMs = 750;

struct State {
  CRITICAL_SECTION lock;
  IpcServer::DataArea data;
  bool authenticated = false;  // a source has proved itself on the current connection
  bool simulatorUp = false;    // as the source last said
  bool haveValues = false;     // the current connection's first update has arrived
  DWORD lastUpdateTick = 0;
  std::uint32_t served = 0;
  std::uint32_t refused = 0;
  bool serving = false;  // as last logged
  UINT ipcMessage = 0;
  HWND window = nullptr;
};

State state;

// True when an exchange may be served now; logs each change.
bool liveLocked() {
  const bool live = state.authenticated && state.haveValues && state.simulatorUp &&
                    GetTickCount() - state.lastUpdateTick < StaleMs;
  if (live != state.serving) {
    state.serving = live;
    MirrorLog::line(live ? "serving the gauge" : "refusing exchanges: no live data from the source");
  }
  return live;
}

LRESULT serveExchange(WPARAM atom) {
  IpcServer::ExchangeBlock block(atom);
  if (block.status() != IpcServer::ExchangeBlock::Status::Ok) return 0;
  const IpcServer::ParsedBlock& parsed = block.parse();
  EnterCriticalSection(&state.lock);
  LRESULT answer = 0;
  if (!liveLocked()) {
    ++state.refused;
  } else if (parsed.error != IpcServer::BlockError::None) {
    ++state.refused;
  } else if (!IpcServer::writesOnlyVersionWords(parsed)) {
    if (state.refused++ == 0 || state.refused % 1000 == 0) {
      MirrorLog::line("refused a write: the mirror is read-only");
    }
  } else {
    block.serve(state.data);
    ++state.served;
    answer = 1;
  }
  LeaveCriticalSection(&state.lock);
  return answer;
}

void paintStatus(HWND window) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(window, &paint);
  SetBkMode(dc, TRANSPARENT);
  char lines[2][128];
  EnterCriticalSection(&state.lock);
  std::snprintf(lines[0], sizeof lines[0], "source: %s", state.serving ? "live" : "away");
  std::snprintf(lines[1], sizeof lines[1], "exchanges served: %u, refused: %u", state.served, state.refused);
  LeaveCriticalSection(&state.lock);
  for (int i = 0; i < 2; ++i) TextOutA(dc, 8, 6 + 18 * i, lines[i], static_cast<int>(std::strlen(lines[i])));
  EndPaint(window, &paint);
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == state.ipcMessage && state.ipcMessage != 0) return serveExchange(wParam);
  switch (message) {
    case WM_CREATE:
      SetTimer(window, 1, 250, nullptr);
      return 0;
    case WM_TIMER:
      EnterCriticalSection(&state.lock);
      liveLocked();
      LeaveCriticalSection(&state.lock);
      InvalidateRect(window, nullptr, TRUE);
      return 0;
    case WM_PAINT:
      paintStatus(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcA(window, message, wParam, lParam);
  }
}

void storeUpdate(const MirrorFrame::Update& update) {
  EnterCriticalSection(&state.lock);
  if (!state.haveValues) state.data = IpcServer::DataArea();  // nothing left from an earlier source
  for (std::uint32_t i = 0; i < update.count; ++i) {
    state.data.store(update.items[i].offset, update.items[i].size, update.items[i].bytes);
  }
  if (update.simulatorUp != state.simulatorUp) {
    MirrorLog::line(update.simulatorUp ? "source's simulator link up" : "source's simulator link down");
  }
  state.simulatorUp = update.simulatorUp;
  state.haveValues = true;
  state.lastUpdateTick = GetTickCount();
  LeaveCriticalSection(&state.lock);
}

void connectionEnded() {
  EnterCriticalSection(&state.lock);
  state.authenticated = false;
  state.haveValues = false;
  state.simulatorUp = false;
  liveLocked();
  LeaveCriticalSection(&state.lock);
}

struct NetworkArgs {
  const Options* options;
  const std::vector<std::uint8_t>* key;
};

// One connection to the source, from connect to close.
void runConnection(SOCKET socket, unsigned id, const Options& options, const std::vector<std::uint8_t>& key) {
  WSAEVENT event = WSACreateEvent();
  WSAEventSelect(socket, event, FD_READ | FD_WRITE | FD_CLOSE);
  NetSocket::setNoDelay(socket);
  Connection connection;
  connection.peer = options.sourceHost + ":" + std::to_string(options.port);
  std::string reason;
  bool ok = beginHandshake(connection, socket, id, MirrorFrame::Role::Mirror, reason);
  while (ok) {
    WaitForSingleObject(event, 50);
    WSANETWORKEVENTS events;
    WSAEnumNetworkEvents(connection.socket, event, &events);
    Received received;
    received.onUpdate = storeUpdate;
    ok = receive(connection, key, received, reason) && flush(connection, reason);
    if (ok && received.authenticated) {
      MirrorLog::line("source %s authenticated", connection.peer.c_str());
      EnterCriticalSection(&state.lock);
      state.authenticated = true;
      LeaveCriticalSection(&state.lock);
    }
    if (ok && connection.authenticated && GetTickCount() - connection.lastSentTick >= KeepaliveMs) {
      std::vector<std::uint8_t> out;
      MirrorFrame::encodeKeepalive(out);
      ok = send(connection, out, reason);
    }
    if (ok && timedOut(connection, GetTickCount(), SourceSilenceMs, reason)) ok = false;
  }
  MirrorLog::line("connection to source %s closed: %s", connection.peer.c_str(), reason.c_str());
  connectionEnded();
  NetSocket::closeSocket(connection.socket);
  WSACloseEvent(event);
}

DWORD WINAPI networkThread(void* argument) {
  const auto* args = static_cast<const NetworkArgs*>(argument);
  std::string lastError;
  unsigned id = 0;
  for (;;) {
    const DWORD attempt = GetTickCount();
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
    const DWORD spent = GetTickCount() - attempt;
    if (spent < ReconnectMs) Sleep(ReconnectMs - spent);
  }
}

}  // namespace

int runMirror(const Options& options, const std::vector<std::uint8_t>& key) {
  InitializeCriticalSection(&state.lock);
  state.ipcMessage = IpcServer::registerServer(IpcServer::ServerClass, windowProc);
  if (state.ipcMessage != 0) {
    state.window = IpcServer::createServerWindow(IpcServer::ServerClass, "Vek mirror", 300, 90, options.hidden);
  }
  if (state.window == nullptr) {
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
