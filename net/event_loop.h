// The one event loop of mirror.exe's roles and of the web gauge's door: sockets, timers, handles
// set from elsewhere and, for a role that owns a window, its window messages, all in one wait a
// turn. A role says what it watches and what it does; it never waits by itself.
//
// A turn: one wait, then the window messages waiting, the sockets' network events, the handles
// that were set, the timers that are due, and last the after-turn hook: a role's own pass over
// its state. The wait is one of two:
//  - Wait::Events (the default): MsgWaitForMultipleObjectsEx over the sockets' events
//    (WaitForMultipleObjects without messages); each handler gets what WSAEventSelect recorded
//    for its socket since the last turn. Sockets share a bounded number of events, so a loop may
//    watch more sockets than one wait takes handles; while there are no more than events, each
//    has its own and costs one call a turn only when something happened on it.
//  - Wait::Poll: one WSAPoll over the sockets, level-triggered: a socket is reported in every
//    turn while it is readable (FD_READ, or FD_ACCEPT for a listener) or writable (FD_WRITE), or
//    closed or failed (FD_CLOSE). No messages and no handles; but loops on several threads may
//    watch one socket at once (WSAEventSelect gives a socket one event only).
//
// One thread runs one loop. Handlers may watch and unwatch sockets, and stop the loop.
#pragma once

#include <winsock2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Net {

class EventLoop {
 public:
  enum class Wait { Events, Poll };

  // `events`: the FD_* bits WSAEventSelect recorded since the last turn.
  using SocketHandler = std::function<void(long events)>;
  using Hook = std::function<void()>;

  explicit EventLoop(Wait wait = Wait::Events);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Watches `socket` for `events` (FD_READ, FD_WRITE, FD_CLOSE, FD_ACCEPT, ...), in place of any
  // earlier watch of it. The socket is non-blocking from then on.
  bool watch(SOCKET socket, long events, SocketHandler handler, std::string& error);
  // Ends the watch of `socket` before it is handed to another thread (it stays non-blocking).
  void unwatch(SOCKET socket);
  // Ends the watch of a socket about to be closed: its close ends what WSAEventSelect set up, so
  // this costs no call.
  void forget(SOCKET socket);

  // `hook` runs in each turn in which `handle` (an event someone else sets) is set; the hook
  // resets it if it must. Wait::Events only.
  void watchHandle(HANDLE handle, Hook hook);

  // `hook` runs every `periodMs` (from now), in the turn when it is due.
  void every(unsigned periodMs, Hook hook);

  // Runs after every turn.
  void afterTurn(Hook hook);

  // The window messages of this thread's windows are taken and dispatched in every turn;
  // WM_QUIT ends run(). Wait::Events only.
  void takeMessages();

  // The next wait lasts at most `ms` (0: the next turn comes at once). Good for one wait.
  void turnWithin(std::int64_t ms);

  // Ends run() after the current turn.
  void stop();

  // Runs turns until stop() or WM_QUIT. False with `error` when the wait itself failed.
  bool run(std::string& error);

 private:
  struct Watch;
  struct Slot;
  struct Handle;
  struct Timer;

  bool turn(std::string& error);
  bool poll(DWORD timeout, std::vector<std::pair<SOCKET, long>>& seen, std::string& error);
  bool waitEvents(DWORD timeout, std::vector<std::pair<SOCKET, long>>& seen, std::vector<std::size_t>& handlesSet,
                  std::string& error);
  DWORD waitMs(std::int64_t nowMs) const;
  void takeSlot(std::size_t slot, std::vector<std::pair<SOCKET, long>>& seen);
  void dispatch(const std::vector<std::pair<SOCKET, long>>& seen);
  Watch* find(SOCKET socket);
  void forgetGone();

  Wait wait_;
  std::vector<std::unique_ptr<Watch>> watches_;
  std::vector<Slot> slots_;
  std::vector<Handle> handles_;
  std::vector<Timer> timers_;
  std::vector<Hook> afterTurn_;
  bool messages_ = false;
  bool stopping_ = false;
  std::int64_t turnBy_ = -1;  // clockMs() by which the next turn must come; -1: none asked
};

}  // namespace Net
