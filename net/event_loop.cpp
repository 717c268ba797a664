#include "net/event_loop.h"

#include <windows.h>

#include <algorithm>

#include "common/clock.h"

namespace Net {
namespace {

// Events the sockets share; with the handles watched they stay within what one wait takes
// (MAXIMUM_WAIT_OBJECTS, less one for the message queue).
constexpr std::size_t MaxSlots = 48;
constexpr std::size_t MaxHandles = MAXIMUM_WAIT_OBJECTS - 1 - MaxSlots;

}  // namespace

struct EventLoop::Watch {
  SOCKET socket;
  long events;
  SocketHandler handler;
  std::size_t slot;
  bool gone = false;
};

struct EventLoop::Slot {
  WSAEVENT event;
  unsigned sockets = 0;
};

struct EventLoop::Handle {
  HANDLE handle;
  Hook hook;
};

struct EventLoop::Timer {
  unsigned periodMs;
  std::int64_t dueMs;
  Hook hook;
};

EventLoop::EventLoop(Wait wait) : wait_(wait) {}

EventLoop::~EventLoop() {
  for (const Slot& slot : slots_) WSACloseEvent(slot.event);
}

EventLoop::Watch* EventLoop::find(SOCKET socket) {
  for (auto& watch : watches_) {
    if (!watch->gone && watch->socket == socket) return watch.get();
  }
  return nullptr;
}

bool EventLoop::watch(SOCKET socket, long events, SocketHandler handler, std::string& error) {
  if (wait_ == Wait::Poll) {
    u_long nonBlocking = 1;
    if (ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) {
      error = "can't make the socket non-blocking (error " + std::to_string(WSAGetLastError()) + ")";
      return false;
    }
    if (Watch* existing = find(socket)) {
      existing->events = events;
      existing->handler = std::move(handler);
    } else {
      watches_.push_back(std::unique_ptr<Watch>(new Watch{socket, events, std::move(handler), 0}));
    }
    return true;
  }
  if (Watch* existing = find(socket)) {
    if (WSAEventSelect(socket, slots_[existing->slot].event, events) != 0) {
      error = "can't watch the socket (error " + std::to_string(WSAGetLastError()) + ")";
      return false;
    }
    existing->events = events;
    existing->handler = std::move(handler);
    return true;
  }
  // An empty slot first, then a new one, then the one shared by the fewest.
  std::size_t slot = slots_.size();
  for (std::size_t i = 0; i < slots_.size() && slot == slots_.size(); ++i) {
    if (slots_[i].sockets == 0) slot = i;
  }
  if (slot == slots_.size() && slots_.size() < MaxSlots) {
    const WSAEVENT event = WSACreateEvent();
    if (event == WSA_INVALID_EVENT) {
      error = "no event for the socket (error " + std::to_string(WSAGetLastError()) + ")";
      return false;
    }
    slots_.push_back(Slot{event, 0});
  } else if (slot == slots_.size()) {
    slot = static_cast<std::size_t>(
        std::min_element(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) { return a.sockets < b.sockets; }) -
        slots_.begin());
  }
  if (WSAEventSelect(socket, slots_[slot].event, events) != 0) {
    error = "can't watch the socket (error " + std::to_string(WSAGetLastError()) + ")";
    return false;
  }
  ++slots_[slot].sockets;
  watches_.push_back(std::unique_ptr<Watch>(new Watch{socket, events, std::move(handler), slot}));
  return true;
}

void EventLoop::unwatch(SOCKET socket) {
  Watch* watch = find(socket);
  if (watch == nullptr) return;
  if (wait_ == Wait::Poll) {
    watch->gone = true;
    return;
  }
  WSAEventSelect(socket, nullptr, 0);
  // Winsock keeps the socket non-blocking, and whoever takes it over relies on that; under Wine,
  // the web gauge's workers were seen to block on sockets an event loop had handed them, so it
  // is set again.
  u_long nonBlocking = 1;
  ioctlsocket(socket, FIONBIO, &nonBlocking);
  watch->gone = true;
  --slots_[watch->slot].sockets;
}

void EventLoop::forget(SOCKET socket) {
  Watch* watch = find(socket);
  if (watch == nullptr) return;
  watch->gone = true;
  if (wait_ == Wait::Events) --slots_[watch->slot].sockets;
}

void EventLoop::watchHandle(HANDLE handle, Hook hook) {
  if (handles_.size() < MaxHandles) handles_.push_back(Handle{handle, std::move(hook)});
}

void EventLoop::every(unsigned periodMs, Hook hook) {
  timers_.push_back(Timer{periodMs, clockMs() + periodMs, std::move(hook)});
}

void EventLoop::afterTurn(Hook hook) { afterTurn_.push_back(std::move(hook)); }

void EventLoop::takeMessages() { messages_ = true; }

void EventLoop::turnWithin(std::int64_t ms) {
  const std::int64_t by = clockMs() + std::max<std::int64_t>(0, ms);
  if (turnBy_ < 0 || by < turnBy_) turnBy_ = by;
}

void EventLoop::stop() { stopping_ = true; }

DWORD EventLoop::waitMs(std::int64_t nowMs) const {
  std::int64_t by = turnBy_;
  for (const Timer& timer : timers_) {
    if (by < 0 || timer.dueMs < by) by = timer.dueMs;
  }
  if (by < 0) return INFINITE;
  return static_cast<DWORD>(std::min<std::int64_t>(std::max<std::int64_t>(0, by - nowMs), 0x7FFFFFFF));
}

// What the sockets of `slot` recorded. A slot of one socket reads and resets its event in one
// call; a shared one is reset first, so that an event that comes while the others are read sets
// it again for the next turn.
void EventLoop::takeSlot(std::size_t slot, std::vector<std::pair<SOCKET, long>>& seen) {
  const WSAEVENT event = slots_[slot].event;
  if (slots_[slot].sockets != 1) WSAResetEvent(event);
  for (const auto& watch : watches_) {
    if (watch->gone || watch->slot != slot) continue;
    WSANETWORKEVENTS events{};
    const WSAEVENT reset = slots_[slot].sockets == 1 ? event : nullptr;
    if (WSAEnumNetworkEvents(watch->socket, reset, &events) != 0) {
      // Closed under the watch: its handler finds out from its next call on it.
      events.lNetworkEvents = FD_CLOSE;
      if (reset != nullptr) WSAResetEvent(event);
    }
    if (events.lNetworkEvents != 0) seen.emplace_back(watch->socket, events.lNetworkEvents);
  }
}

void EventLoop::dispatch(const std::vector<std::pair<SOCKET, long>>& seen) {
  for (const auto& [socket, events] : seen) {
    // A handler before this one may have ended this watch.
    Watch* watch = find(socket);
    if (watch == nullptr) continue;
    const SocketHandler handler = watch->handler;
    handler(events);
  }
}

void EventLoop::forgetGone() {
  watches_.erase(std::remove_if(watches_.begin(), watches_.end(), [](const std::unique_ptr<Watch>& w) { return w->gone; }),
                 watches_.end());
}

// The poll wait: one WSAPoll over every socket watched.
bool EventLoop::poll(DWORD timeout, std::vector<std::pair<SOCKET, long>>& seen, std::string& error) {
  std::vector<WSAPOLLFD> polled;
  for (const auto& watch : watches_) {
    if (watch->gone) continue;
    SHORT asked = 0;
    if (watch->events & (FD_READ | FD_ACCEPT | FD_CLOSE)) asked |= POLLRDNORM;
    if (watch->events & (FD_WRITE | FD_CONNECT)) asked |= POLLWRNORM;
    if (asked == 0) continue;  // watched for nothing, for now
    polled.push_back(WSAPOLLFD{watch->socket, asked, 0});
  }
  if (polled.empty()) {
    if (timeout == INFINITE) {
      error = "nothing to wait for";
      return false;
    }
    Sleep(timeout);
    return true;
  }
  const INT wait = timeout == INFINITE ? -1 : static_cast<INT>(timeout);
  if (WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), wait) < 0) {
    error = "polling failed (error " + std::to_string(WSAGetLastError()) + ")";
    return false;
  }
  for (std::size_t i = 0; i < polled.size(); ++i) {
    const SHORT got = polled[i].revents;
    if (got == 0) continue;
    const long asked = find(polled[i].fd)->events;
    long events = 0;
    if (got & POLLRDNORM) events |= asked & (FD_READ | FD_ACCEPT);
    if (got & POLLWRNORM) events |= asked & (FD_WRITE | FD_CONNECT);
    // A hang-up or an error: what a read or write on it then tells.
    if (got & (POLLHUP | POLLERR | POLLNVAL)) events |= FD_CLOSE | (asked & FD_READ);
    if (events != 0) seen.emplace_back(polled[i].fd, events);
  }
  return true;
}

// The events' wait: the sockets' events and the handles, with the window messages if taken.
// False on a failed wait; a WM_QUIT stops the loop.
bool EventLoop::waitEvents(DWORD timeout, std::vector<std::pair<SOCKET, long>>& seen,
                           std::vector<std::size_t>& handlesSet, std::string& error) {
  HANDLE waited[MAXIMUM_WAIT_OBJECTS];
  std::size_t owner[MAXIMUM_WAIT_OBJECTS];  // a slot's index, or MaxSlots + a handle's
  DWORD count = 0;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].sockets == 0) continue;
    owner[count] = i;
    waited[count++] = slots_[i].event;
  }
  for (std::size_t i = 0; i < handles_.size(); ++i) {
    owner[count] = MaxSlots + i;
    waited[count++] = handles_[i].handle;
  }
  DWORD woken = WAIT_TIMEOUT;
  if (messages_) {
    // MWMO_INPUTAVAILABLE: messages that came before the wait wake it too.
    woken = MsgWaitForMultipleObjectsEx(count, waited, timeout, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  } else if (count != 0) {
    woken = WaitForMultipleObjects(count, waited, FALSE, timeout);
  } else if (timeout != INFINITE) {
    Sleep(timeout);
  } else {
    error = "nothing to wait for";
    return false;
  }
  if (woken == WAIT_FAILED) {
    error = "waiting failed (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  if (messages_) {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        stopping_ = true;
        return true;
      }
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
  }
  // The set handles: the first from the wait, the others one call each.
  DWORD first = woken - WAIT_OBJECT_0;
  while (first < count) {
    if (owner[first] < MaxSlots) {
      takeSlot(owner[first], seen);
    } else {
      handlesSet.push_back(owner[first] - MaxSlots);
    }
    if (first + 1 >= count) break;
    const DWORD next = WaitForMultipleObjects(count - first - 1, waited + first + 1, FALSE, 0);
    if (next >= WAIT_OBJECT_0 + (count - first - 1)) break;
    first += 1 + (next - WAIT_OBJECT_0);
  }
  return true;
}

bool EventLoop::turn(std::string& error) {
  const DWORD timeout = waitMs(clockMs());
  turnBy_ = -1;
  std::vector<std::pair<SOCKET, long>> seen;
  std::vector<std::size_t> handlesSet;
  if (wait_ == Wait::Poll ? !poll(timeout, seen, error) : !waitEvents(timeout, seen, handlesSet, error)) return false;
  if (stopping_) return true;  // WM_QUIT: nothing more
  dispatch(seen);
  for (std::size_t handle : handlesSet) handles_[handle].hook();
  const std::int64_t nowMs = clockMs();
  for (Timer& timer : timers_) {
    if (nowMs < timer.dueMs) continue;
    timer.dueMs += timer.periodMs;
    if (timer.dueMs <= nowMs) timer.dueMs = nowMs + timer.periodMs;  // late: no catching up
    timer.hook();
  }
  for (const Hook& hook : afterTurn_) hook();
  forgetGone();
  return true;
}

bool EventLoop::run(std::string& error) {
  stopping_ = false;
  // Messages alone: the plain message pump, one call a message.
  if (messages_ && watches_.empty() && handles_.empty() && timers_.empty() && afterTurn_.empty()) {
    MSG message;
    BOOL got;
    while (!stopping_ && (got = GetMessageA(&message, nullptr, 0, 0)) > 0) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
    return true;
  }
  while (!stopping_) {
    if (!turn(error)) return false;
  }
  return true;
}

}  // namespace Net
