// The web gauge's door on its sockets: the accept loops that meet every connection before a
// worker may take it (what each connection gets is web_door.h's rule), and the log of its
// refusals, bounded to RefusalLinesPerSecond lines a second. Each door runs on a thread of its
// own, on the one event loop (net/event_loop.h). Windows only.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <mutex>
#include <string>

#include "line_limit/line_limit.h"
#include "web/gauge_workers.h"
#include "web/web_door.h"
#include "web/web_gauge.h"

namespace WebGauge {

// Lines about refused connections, up to RefusalLinesPerSecond a second; what is held back is
// counted in one line once its second is over. Any thread.
class RefusalLog {
 public:
  void start(LogFunction log) {
    std::lock_guard<std::mutex> hold(lock_);
    log_ = log;
    limit_ = LineLimit(WebDoor::RefusalLinesPerSecond);
  }
  // A line, unless RefusalLinesPerSecond have been written this second.
  void line(const char* format, ...);
  // How many lines were held back, once their second has ended.
  void heldBack();

 private:
  std::mutex lock_;  // guards limit_
  LineLimit limit_{WebDoor::RefusalLinesPerSecond};
  LogFunction log_ = nullptr;
};

// What the doors share: the budget of connections that have not shown the token, each
// address's share of the workers (the workers give a share back when they are done), and the
// closer.
struct DoorShared {
  std::mutex lock;  // guards budget
  WebDoor::Waiting budget;
  Closer closer;

  // The address's share of the workers: one more, unless it holds its share already.
  bool takeShare(const std::string& address) {
    std::lock_guard<std::mutex> hold(sharesLock);
    return shares.take(address);
  }
  void giveShare(const std::string& address) {
    std::lock_guard<std::mutex> hold(sharesLock);
    shares.give(address);
  }

 private:
  std::mutex sharesLock;  // guards shares
  WebDoor::Shares shares;  // each address's checked requests at the workers
};

// What a door works with; every part outlives the door.
struct DoorContext {
  SOCKET listener;  // non-blocking, shared by the doors
  const std::string& token;
  const std::atomic<bool>& stopping;  // the server stops: the door ends within 200 ms
  Workers& workers;
  DoorShared& shared;
  RefusalLog& refusals;
};

// Runs one door until a stop, then closes what it holds.
void runDoor(const DoorContext& context);

}  // namespace WebGauge
