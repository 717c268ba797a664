// The web gauge's workers and its closer, apart from any HTTP: a fixed set of threads for the
// connections the door let through, with a short queue before them, and a thread that closes the
// sockets the door lets go. Windows only (Winsock sockets, std::thread).
#pragma once

#include <winsock2.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "web/web_door.h"

namespace WebGauge {

// A connection the door let through: its head was whole and its request line carried the token.
struct Checked {
  SOCKET socket = INVALID_SOCKET;
  std::string bytes;  // what the door read of it
  std::int64_t acceptedMs = 0;
  std::string address;  // the client's, without its port: its share's key
};

// A fixed set of workers for the connections the door let through, and a short queue before
// them. offer() never waits, so the door goes on with the others.
class Workers {
 public:
  Workers(unsigned count, std::function<void(Checked&)> serve) : serve_(std::move(serve)), idle_(count) {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
  }

  // Takes the request (moving it out of `request`) while a worker is idle or the queue has room.
  bool offer(Checked& request) {
    std::lock_guard<std::mutex> hold(lock_);
    if (queue_.size() >= idle_ + WebDoor::MaxQueuedRequests) return false;
    queue_.push_back(std::move(request));
    ready_.notify_one();
    return true;
  }

  // Joins the workers; requests that none of them started are closed.
  void shutdown() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      closing_ = true;
      for (Checked& request : queue_) closesocket(request.socket);
      queue_.clear();
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  void work() {
    for (;;) {
      Checked request;
      {
        std::unique_lock<std::mutex> hold(lock_);
        ready_.wait(hold, [this] { return !queue_.empty() || closing_; });
        if (closing_) return;
        request = std::move(queue_.front());
        queue_.pop_front();
        --idle_;
      }
      serve_(request);
      std::lock_guard<std::mutex> hold(lock_);
      ++idle_;
    }
  }

  std::function<void(Checked&)> serve_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<Checked> queue_;
  std::size_t idle_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// Closes sockets on a thread of its own. Under Wine a close, like an accept, costs round trips
// to its server: in a storm the door must not wait for the closes as well.
class Closer {
 public:
  Closer() : thread_([this] { run(); }) {}

  ~Closer() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      ending_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }

  void close(SOCKET socket) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      sockets_.push_back(socket);
    }
    ready_.notify_one();
  }

 private:
  // Until the end, and then until every socket given is closed.
  void run() {
    std::vector<SOCKET> closing;
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(lock_);
        ready_.wait(hold, [this] { return !sockets_.empty() || ending_; });
        if (sockets_.empty()) return;
        closing.swap(sockets_);
      }
      for (SOCKET socket : closing) closesocket(socket);
      closing.clear();
    }
  }

  std::mutex lock_;
  std::condition_variable ready_;
  std::vector<SOCKET> sockets_;
  bool ending_ = false;
  std::thread thread_;  // last: it starts once the rest is there
};

}  // namespace WebGauge
