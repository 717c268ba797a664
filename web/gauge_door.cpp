#include "web/gauge_door.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "common/clock.h"
#include "net/event_loop.h"
#include "net/net_socket.h"
#include "web/web_policy.h"

namespace WebGauge {

void RefusalLog::line(const char* format, ...) {
  LogFunction log = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!limit_.allow(clockMs())) return;
    log = log_;
  }
  if (log == nullptr) return;
  char text[200];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  log(text);
}

void RefusalLog::heldBack() {
  unsigned held = 0;
  LogFunction log = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    held = limit_.takeHeld(clockMs());
    log = log_;
  }
  if (held == 0 || log == nullptr) return;
  char text[100];
  std::snprintf(text, sizeof text, "web: %u more refusals not logged", held);
  log(text);
}

namespace {

// A connection the door holds: its request line not whole yet, or refused and read until the
// client closes or lingerUntilMs, so that the refusal is not lost to a reset.
struct Waiter {
  SOCKET socket = INVALID_SOCKET;  // INVALID_SOCKET once closed or handed to a worker
  std::string address;             // the client's, without its port: its budget's key
  std::int64_t acceptedMs = 0;
  std::string bytes;
  std::int64_t lingerUntilMs = 0;  // refused: until then
};

// An accept loop, on a thread of its own with its own event loop (net/event_loop.h), until a
// stop. Two of them take turns at the one listening socket: under Wine an accept costs round
// trips to its server, which a busy machine makes slow, and two at once take a storm's
// connections about twice as fast. Each holds the connections it accepted. Their loops poll:
// both watch the one listener, which events could not do (a socket has one event only).
class Door {
 public:
  explicit Door(const DoorContext& context)
      : listener_(context.listener),
        acceptor_(context.listener),
        token_(context.token),
        stopping_(context.stopping),
        workers_(context.workers),
        shared_(context.shared),
        refusals_(context.refusals) {}

  void run() {
    std::string error;
    // A new connection in the queue: taken in the turn's pass, after the waiting ones were read
    // and judged. The other door may take it first.
    if (!watchListener(FD_ACCEPT, error)) {
      refusals_.line("web: can't watch for connections: %s", error.c_str());
      return;
    }
    loop_.every(StopCheckMs, [this] {
      if (stopping_.load()) loop_.stop();
    });
    loop_.afterTurn([this] { pass(); });
    while (!stopping_.load() && !loop_.run(error)) {
      refusals_.line("web: can't wait for connections: %s", error.c_str());
      Sleep(10);
    }
    for (Waiter& waiter : waiters_) {
      if (waiter.socket != INVALID_SOCKET) close(waiter);
    }
  }

 private:
  static constexpr unsigned StopCheckMs = 200;  // a stop is looked for this often

  static std::int64_t deadline(const Waiter& waiter) {
    return waiter.lingerUntilMs != 0 ? waiter.lingerUntilMs : waiter.acceptedMs + WebDoor::HeadMs;
  }

  bool watchListener(long events, std::string& error) {
    return loop_.watch(listener_, events, [this](long) { acceptReady_ = true; }, error);
  }

  // What came has been read (the sockets' handlers run first in a turn): time is judged now,
  // then the queue is taken.
  void pass() {
    std::int64_t nowMs = clockMs();
    std::string error;
    if (listenerPaused_ && nowMs >= acceptor_.pausedUntilMs() && watchListener(FD_ACCEPT, error)) {
      listenerPaused_ = false;
      acceptReady_ = true;
    }
    for (Waiter& waiter : waiters_) {
      if (waiter.socket != INVALID_SOCKET && nowMs >= deadline(waiter)) expire(waiter);
    }
    removeGone();
    if (acceptReady_) acceptAll();
    refusals_.heldBack();
    nowMs = clockMs();
    for (const Waiter& waiter : waiters_) loop_.turnWithin(deadline(waiter) - nowMs);
  }

  Waiter* find(SOCKET socket) {
    for (Waiter& waiter : waiters_) {
      if (waiter.socket == socket) return &waiter;
    }
    return nullptr;
  }

  void forget(Waiter& waiter) {
    {
      std::lock_guard<std::mutex> hold(shared_.lock);
      shared_.budget.remove(waiter.address);
    }
    waiter.socket = INVALID_SOCKET;
  }

  void close(Waiter& waiter) {
    loop_.forget(waiter.socket);
    shared_.closer.close(waiter.socket);
    forget(waiter);
  }

  void removeGone() {
    waiters_.erase(std::remove_if(waiters_.begin(), waiters_.end(),
                                  [](const Waiter& waiter) { return waiter.socket == INVALID_SOCKET; }),
                   waiters_.end());
  }

  // What the loop saw on a waiting connection. A close is reported once: what the client sent
  // before it is read to the end, so that its close is seen now.
  void onEvents(SOCKET socket, long events) {
    Waiter* waiter = find(socket);
    if (waiter == nullptr || (events & (FD_READ | FD_CLOSE)) == 0) return;
    while (read(*waiter) && (events & FD_CLOSE) != 0) {
    }
  }

  // Takes what the client sent; a client that has left is closed. True when bytes came and the
  // connection is still the door's.
  bool read(Waiter& waiter) {
    char chunk[WebPolicy::MaxRequestBytes];
    const std::size_t room = waiter.lingerUntilMs != 0 ? sizeof chunk : WebPolicy::MaxRequestBytes - waiter.bytes.size();
    const int got = room == 0 ? -1 : recv(waiter.socket, chunk, static_cast<int>(room), 0);
    if (got == 0 || (got < 0 && (room == 0 || WSAGetLastError() != WSAEWOULDBLOCK))) {
      close(waiter);
      return false;
    }
    if (got < 0) return false;
    if (waiter.lingerUntilMs != 0) return true;
    waiter.bytes.append(chunk, static_cast<std::size_t>(got));
    judge(waiter);
    return waiter.socket != INVALID_SOCKET;
  }

  void judge(Waiter& waiter) {
    const WebDoor::Verdict verdict = WebDoor::checkHead(waiter.bytes, token_);
    if (verdict.step == WebDoor::Step::Refuse) {
      refuse(waiter, verdict.status, verdict.reason);
    } else if (verdict.step == WebDoor::Step::Admit) {
      if (!shared_.takeShare(waiter.address)) {
        refuse(waiter, 503, "its address has its share of the workers");
        return;
      }
      // Out of this loop before a worker may take it.
      const SOCKET socket = waiter.socket;
      loop_.unwatch(socket);
      Checked request{socket, std::move(waiter.bytes), waiter.acceptedMs, waiter.address};
      if (workers_.offer(request)) {
        forget(waiter);
        return;
      }
      shared_.giveShare(waiter.address);
      waiter.bytes = std::move(request.bytes);
      std::string error;
      if (!loop_.watch(socket, FD_READ | FD_CLOSE, handlerFor(socket), error)) {
        close(waiter);
        return;
      }
      refuse(waiter, 503, "every worker busy");
    }
  }

  // Sends a short refusal (it fits any send buffer), ends our side and reads on for a while.
  void refuse(Waiter& waiter, int status, const char* reason) {
    const std::string text = WebDoor::refusal(status);
    send(waiter.socket, text.data(), static_cast<int>(text.size()), 0);
    shutdown(waiter.socket, SD_SEND);
    waiter.lingerUntilMs = clockMs() + WebDoor::LingerMs;
    refusals_.line("web: refused %s: %s (%d)", waiter.address.c_str(), reason, status);
  }

  void expire(Waiter& waiter) {
    if (waiter.lingerUntilMs != 0) {
      close(waiter);
    } else if (waiter.bytes.empty()) {
      refusals_.line("web: refused %s: nothing sent within %u ms", waiter.address.c_str(), WebDoor::HeadMs);
      close(waiter);
    } else {
      refuse(waiter, 408, "no whole head in time");
    }
  }

  Net::EventLoop::SocketHandler handlerFor(SOCKET socket) {
    return [this, socket](long events) { onEvents(socket, events); };
  }

  // Takes the new connections into the budget by the accept rule: a full address has its
  // newcomers closed, and a full door closes its oldest waiting connection (a refused one first)
  // for a newcomer.
  void acceptAll() {
    const std::int64_t nowMs = clockMs();
    const Net::Acceptor::Burst burst = acceptor_.takeQueue(nowMs, [this](SOCKET socket, const sockaddr_storage& from, int length) {
      admit(socket, Net::hostName(from, length));
    });
    if (burst.failure != 0) {
      refusals_.line("web: can't accept a connection: %s (error %d)", Net::acceptErrorText(burst.failure), burst.failure);
    }
    // The queue may hold more: the next turn comes at once. During a pause the listener is not
    // polled (it would wake every turn), and the pass watches it again once the pause is over.
    acceptReady_ = burst.more;
    if (burst.more) loop_.turnWithin(0);
    if (burst.paused) {
      std::string error;
      listenerPaused_ = watchListener(0, error);
      loop_.turnWithin(acceptor_.pausedUntilMs() - nowMs);
    }
  }

  void admit(SOCKET socket, const std::string& address) {
    Waiter newcomer{socket, address, clockMs(), std::string(), 0};
    WebDoor::Waiting::Room room;
    {
      std::lock_guard<std::mutex> hold(shared_.lock);
      room = shared_.budget.room(newcomer.address);
      if (room != WebDoor::Waiting::Room::AddressFull) shared_.budget.add(newcomer.address);
    }
    if (room == WebDoor::Waiting::Room::AddressFull) {
      refusals_.line("web: refused %s: %u of its connections wait already", address.c_str(), WebDoor::MaxWaitingPerAddress);
      shared_.closer.close(socket);
      return;
    }
    if (room == WebDoor::Waiting::Room::DropOldest) {
      if (waiters_.empty()) {
        // Those waiting are the other door's: the newcomer goes instead.
        refusals_.line("web: refused %s: %u connections wait already", address.c_str(), WebDoor::MaxWaiting);
        close(newcomer);
        return;
      }
      auto oldest = std::find_if(waiters_.begin(), waiters_.end(), [](const Waiter& w) { return w.lingerUntilMs != 0; });
      if (oldest == waiters_.end()) oldest = waiters_.begin();
      refusals_.line("web: refused %s: dropped for a newer connection (%u wait)", oldest->address.c_str(), WebDoor::MaxWaiting);
      close(*oldest);
      removeGone();
    }
    // Only now: under Wine each call costs a round trip to its server, and a storm's
    // connections that are closed at once need none but the accept and the close.
    std::string error;
    if (!loop_.watch(socket, FD_READ | FD_CLOSE, handlerFor(socket), error)) {
      refusals_.line("web: can't watch a connection: %s", error.c_str());
      close(newcomer);
      return;
    }
    waiters_.push_back(std::move(newcomer));
  }

  Net::EventLoop loop_{Net::EventLoop::Wait::Poll};
  SOCKET listener_;
  Net::Acceptor acceptor_;
  bool acceptReady_ = false;
  bool listenerPaused_ = false;
  const std::string& token_;
  const std::atomic<bool>& stopping_;
  Workers& workers_;
  DoorShared& shared_;
  RefusalLog& refusals_;
  std::vector<Waiter> waiters_;  // in the order they came
};

}  // namespace

void runDoor(const DoorContext& context) { Door(context).run(); }

}  // namespace WebGauge
