// The web gauge's server. Every connection meets our own accept loop first, the door: with
// non-blocking sockets and one WSAPoll over the connections not yet checked, it reads each
// request line (within WebDoor::RequestLineMs and WebPolicy::MaxRequestBytes) and answers a
// stranger itself, so that no worker ever waits on one. Only a GET under the token's folder
// goes on to the workers, which serve it with cpp-httplib's request parsing and response
// writing, fed from the bytes the door read through a stream of ours: it caps what a client may
// send and how long it may take, and hands the head on without its Range lines. One request
// per connection (no keep-alive). A fixed set of workers, a short queue before them, and the
// door refuses the rest (503). A browser's event stream holds one worker; each sends the latest
// state only (nothing queues per browser) and a browser that takes nothing for WriteTimeoutMs
// is dropped.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "line_limit/line_limit.h"
#include "dial/dial_art.h"
#include "secret/secret_win.h"
#include "simlink/freshness.h"
#include "web/page_files.h"
#include "web/web_door.h"
#include "web/web_gauge.h"

namespace WebGauge {
namespace {

using WebDoor::refusalText;
using WebPolicy::Resource;

// What the simulator side last published.
struct Published {
  double speed1 = 0.0;
  double speed2 = 0.0;
  bool up = false;
  std::uint64_t changes = 0;   // counts every change of the three values
  std::int64_t lastExchangeMs = 0;  // when the link last answered, by clockMs()
};

class GaugeServer;
class Workers;
struct DoorShared;

struct Web {
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  std::mutex lock;  // guards published, streams
  std::condition_variable changed;
  Published published;
  unsigned streams = 0;
  std::string token;
  LogFunction log = nullptr;
  std::mutex refusalsLock;  // guards refusals
  LineLimit refusals{WebDoor::RefusalLinesPerSecond};
  std::unique_ptr<GaugeServer> server;
  std::unique_ptr<Workers> workers;
  SOCKET listener = INVALID_SOCKET;
  std::unique_ptr<DoorShared> doorShared;
  std::thread doors[2];
};

Web web;

void logLine(const char* format, const std::string& peer, unsigned streams) {
  if (web.log == nullptr) return;
  char line[200];
  std::snprintf(line, sizeof line, format, peer.c_str(), streams);
  web.log(line);
}

// A line about a refused connection, unless RefusalLinesPerSecond have been written this second.
void logRefusal(const char* format, ...) {
  {
    std::lock_guard<std::mutex> hold(web.refusalsLock);
    if (!web.refusals.allow(clockMs())) return;
  }
  if (web.log == nullptr) return;
  char line[200];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  web.log(line);
}

// How many refusal lines were held back, once their second has ended.
void logHeldBackRefusals() {
  unsigned held = 0;
  {
    std::lock_guard<std::mutex> hold(web.refusalsLock);
    held = web.refusals.takeHeld(clockMs());
  }
  if (held == 0 || web.log == nullptr) return;
  char line[100];
  std::snprintf(line, sizeof line, "web: %u more refusals not logged", held);
  web.log(line);
}

// A connection the door let through: its request line carried the token.
struct Checked {
  SOCKET socket = INVALID_SOCKET;
  std::string bytes;  // what the door read of it
  std::int64_t acceptedMs = 0;
};

// A connection's socket as httplib sees it, within our bounds: at most MaxRequestBytes read in
// all (the door's reading included), the whole request within RequestDeadlineMs of the accept,
// and no write waiting longer than WriteTimeoutMs for the browser to take data. The socket is
// non-blocking: every read and write waits in a select first.
class BoundedStream : public httplib::Stream {
 public:
  explicit BoundedStream(Checked& request)
      : socket_(request.socket),
        deadlineMs_(request.acceptedMs + WebPolicy::RequestDeadlineMs),
        bytes_(std::move(request.bytes)),
        received_(bytes_.size()) {}

  // Waits for more of the request until its deadline; a stop ends the wait within 100 ms.
  bool is_readable() const override {
    for (;;) {
      const std::int64_t left = deadlineMs_ - clockMs();
      if (left <= 0 || web.stopping.load()) return false;
      const long slice = static_cast<long>(std::min<std::int64_t>(left, 100));
      const ssize_t ready = httplib::detail::select_read(socket_, 0, slice * 1000);
      if (ready != 0) return ready > 0;
    }
  }

  bool is_writable() const override {
    return httplib::detail::select_write(socket_, WebPolicy::WriteTimeoutMs / 1000,
                                         (WebPolicy::WriteTimeoutMs % 1000) * 1000) > 0;
  }

  // httplib reads the request a byte at a time, from our buffer. The head comes whole first,
  // so that its Range lines can go before httplib sees any of it.
  ssize_t read(char* ptr, size_t size) override {
    if (!headTaken_) {
      headTaken_ = true;
      while (WebDoor::headLength(bytes_) == 0 && receive() > 0) {
      }
      // A head that never ended is passed on as it is: httplib refuses it (400).
      const std::size_t head = WebDoor::headLength(bytes_);
      if (head != 0) bytes_ = WebDoor::withoutRange(bytes_.substr(0, head)) + bytes_.substr(head);
    }
    if (start_ == bytes_.size()) {
      const ssize_t got = receive();
      if (got <= 0) return got;
    }
    const std::size_t count = std::min(size, bytes_.size() - start_);
    std::memcpy(ptr, bytes_.data() + start_, count);
    start_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    const int sent = send(socket_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 20)), 0);
    // Writable, yet nothing taken: httplib calls again, which waits again.
    if (sent < 0) return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    httplib::detail::get_remote_ip_and_port(socket_, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    httplib::detail::get_local_ip_and_port(socket_, ip, port);
  }
  socket_t socket() const override { return socket_; }

 private:
  // Appends what the socket holds, within the budget and the deadline: the count, 0 when the
  // client has ended its side, -1 past a bound or on an error.
  ssize_t receive() {
    for (;;) {
      if (received_ >= WebPolicy::MaxRequestBytes || !is_readable()) return -1;
      char chunk[WebPolicy::MaxRequestBytes];
      const int got = recv(socket_, chunk, static_cast<int>(WebPolicy::MaxRequestBytes - received_), 0);
      if (got < 0 && WSAGetLastError() == WSAEWOULDBLOCK) continue;
      if (got <= 0) return got;
      received_ += static_cast<std::size_t>(got);
      bytes_.append(chunk, static_cast<std::size_t>(got));
      return got;
    }
  }

  socket_t socket_;
  std::int64_t deadlineMs_;
  std::string bytes_;  // the request as read so far, its head without Range lines once whole
  std::size_t received_;  // bytes read from the socket, the door's included
  std::size_t start_ = 0;  // what httplib has taken of bytes_
  bool headTaken_ = false;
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

class GaugeServer : public httplib::Server {
 public:
  // httplib writes an answer of unknown length (a stream) only while its server socket is
  // there; the door holds ours.
  void serveFrom(SOCKET listener) { svr_sock_ = listener; }
  void endServing() { svr_sock_ = INVALID_SOCKET; }

  // Serves the one request of a connection the door let through, then closes it.
  void serve(Checked& request) {
    const SOCKET socket = request.socket;
    // No delay for the events' small writes, and a small send buffer: a browser that stops
    // reading fills it soon, and its stream is dropped instead of queueing for minutes.
    BOOL noDelay = TRUE;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    int sendBuffer = WebPolicy::StreamSendBufferBytes;
    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sendBuffer), sizeof sendBuffer);
    // httplib catches what its routing throws, not what writing the answer does (memory
    // running out, say): that must end this request, not the program.
    try {
      BoundedStream stream(request);
      bool closed = true;
      process_request(stream, true, closed, nullptr);
    } catch (const std::exception& error) {
      if (web.log != nullptr) {
        char line[200];
        std::snprintf(line, sizeof line, "web: a request ended early: %s", error.what());
        web.log(line);
      }
    }
    httplib::detail::shutdown_socket(socket);
    httplib::detail::close_socket(socket);
  }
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

// What the doors share: the budget of connections that have not shown the token, and the closer.
struct DoorShared {
  std::mutex lock;  // guards budget
  WebDoor::Waiting budget;
  Closer closer;
};

// A connection the door holds: its request line not whole yet, or refused and read until the
// client closes or lingerUntilMs, so that the refusal is not lost to a reset.
struct Waiter {
  SOCKET socket = INVALID_SOCKET;  // INVALID_SOCKET once closed or handed to a worker
  std::string address;             // the client's, without its port: its budget's key
  std::int64_t acceptedMs = 0;
  std::string bytes;
  std::int64_t lingerUntilMs = 0;  // refused: until then
};

// An accept loop, on a thread of its own, until a stop. Two of them take turns at the one
// listening socket: under Wine an accept costs round trips to its server, which a busy machine
// makes slow, and two at once take a storm's connections about twice as fast. Each holds the
// connections it accepted.
class Door {
 public:
  Door(SOCKET listener, Workers& workers, DoorShared& shared)
      : listener_(listener), workers_(workers), shared_(shared) {}

  void run() {
    std::vector<WSAPOLLFD> polled;
    while (!web.stopping.load()) {
      std::int64_t nowMs = clockMs();
      std::int64_t waitMs = 200;  // a stop is looked for this often
      for (const Waiter& waiter : waiters_) waitMs = std::min(waitMs, std::max<std::int64_t>(0, deadline(waiter) - nowMs));
      polled.assign(1, WSAPOLLFD{listener_, POLLRDNORM, 0});
      for (const Waiter& waiter : waiters_) polled.push_back(WSAPOLLFD{waiter.socket, POLLRDNORM, 0});
      if (WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), static_cast<INT>(waitMs)) < 0) {
        logRefusal("web: can't wait for connections (error %d)", WSAGetLastError());
        Sleep(10);
        continue;
      }
      // What came is read before any time is judged: this loop may have been held up.
      for (std::size_t i = 0; i < waiters_.size(); ++i) {
        if (polled[i + 1].revents != 0) read(waiters_[i]);
      }
      nowMs = clockMs();
      for (Waiter& waiter : waiters_) {
        if (waiter.socket != INVALID_SOCKET && nowMs >= deadline(waiter)) expire(waiter);
      }
      removeGone();
      if (polled[0].revents != 0) acceptAll();
      logHeldBackRefusals();
    }
    for (Waiter& waiter : waiters_) {
      if (waiter.socket != INVALID_SOCKET) close(waiter);
    }
  }

 private:
  static std::int64_t deadline(const Waiter& waiter) {
    return waiter.lingerUntilMs != 0 ? waiter.lingerUntilMs : waiter.acceptedMs + WebDoor::RequestLineMs;
  }

  void forget(Waiter& waiter) {
    {
      std::lock_guard<std::mutex> hold(shared_.lock);
      shared_.budget.remove(waiter.address);
    }
    waiter.socket = INVALID_SOCKET;
  }

  void close(Waiter& waiter) {
    shared_.closer.close(waiter.socket);
    forget(waiter);
  }

  void removeGone() {
    waiters_.erase(std::remove_if(waiters_.begin(), waiters_.end(),
                                  [](const Waiter& waiter) { return waiter.socket == INVALID_SOCKET; }),
                   waiters_.end());
  }

  // Takes what the client sent; a client that has left is closed.
  void read(Waiter& waiter) {
    char chunk[WebPolicy::MaxRequestBytes];
    const std::size_t room = waiter.lingerUntilMs != 0 ? sizeof chunk : WebPolicy::MaxRequestBytes - waiter.bytes.size();
    const int got = room == 0 ? -1 : recv(waiter.socket, chunk, static_cast<int>(room), 0);
    if (got == 0 || (got < 0 && (room == 0 || WSAGetLastError() != WSAEWOULDBLOCK))) {
      close(waiter);
      return;
    }
    if (waiter.lingerUntilMs != 0 || got < 0) return;
    waiter.bytes.append(chunk, static_cast<std::size_t>(got));
    judge(waiter);
  }

  void judge(Waiter& waiter) {
    const WebDoor::Verdict verdict = WebDoor::checkRequestLine(waiter.bytes.data(), waiter.bytes.size(), web.token);
    if (verdict.step == WebDoor::Step::Refuse) {
      refuse(waiter, verdict.status, verdict.reason);
    } else if (verdict.step == WebDoor::Step::Admit) {
      Checked request{waiter.socket, std::move(waiter.bytes), waiter.acceptedMs};
      if (workers_.offer(request)) {
        forget(waiter);
      } else {
        waiter.bytes = std::move(request.bytes);
        refuse(waiter, 503, "every worker busy");
      }
    }
  }

  // Sends a short refusal (it fits any send buffer), ends our side and reads on for a while.
  void refuse(Waiter& waiter, int status, const char* reason) {
    const std::string text = WebDoor::refusal(status);
    send(waiter.socket, text.data(), static_cast<int>(text.size()), 0);
    shutdown(waiter.socket, SD_SEND);
    waiter.lingerUntilMs = clockMs() + WebDoor::LingerMs;
    logRefusal("web: refused %s: %s (%d)", waiter.address.c_str(), reason, status);
  }

  void expire(Waiter& waiter) {
    if (waiter.lingerUntilMs != 0) {
      close(waiter);
    } else if (waiter.bytes.empty()) {
      logRefusal("web: refused %s: nothing sent within %u ms", waiter.address.c_str(), WebDoor::RequestLineMs);
      close(waiter);
    } else {
      refuse(waiter, 408, "no whole request line in time");
    }
  }

  // Takes the new connections into the budget: a full address has its newcomers closed, and a
  // full door closes its oldest waiting connection (a refused one first) for a newcomer.
  void acceptAll() {
    for (unsigned i = 0; i < 64; ++i) {
      sockaddr_storage from{};
      int length = sizeof from;
      const SOCKET socket = accept(listener_, reinterpret_cast<sockaddr*>(&from), &length);
      if (socket == INVALID_SOCKET) {
        const int error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK) return;
        if (error == WSAECONNRESET) continue;  // gone before it was taken
        // Out of sockets or memory: the connections wait in the backlog meanwhile.
        logRefusal("web: can't accept a connection (error %d)", error);
        Sleep(10);
        return;
      }
      char text[NI_MAXHOST] = "?";
      getnameinfo(reinterpret_cast<const sockaddr*>(&from), length, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
      Waiter newcomer{socket, text, clockMs(), std::string(), 0};
      WebDoor::Waiting::Room room;
      {
        std::lock_guard<std::mutex> hold(shared_.lock);
        room = shared_.budget.room(newcomer.address);
        if (room != WebDoor::Waiting::Room::AddressFull) shared_.budget.add(newcomer.address);
      }
      if (room == WebDoor::Waiting::Room::AddressFull) {
        logRefusal("web: refused %s: %u of its connections wait already", text, WebDoor::MaxWaitingPerAddress);
        shared_.closer.close(socket);
        continue;
      }
      if (room == WebDoor::Waiting::Room::DropOldest) {
        if (waiters_.empty()) {
          // Those waiting are the other door's: the newcomer goes instead.
          logRefusal("web: refused %s: %u connections wait already", text, WebDoor::MaxWaiting);
          close(newcomer);
          continue;
        }
        auto oldest = std::find_if(waiters_.begin(), waiters_.end(), [](const Waiter& w) { return w.lingerUntilMs != 0; });
        if (oldest == waiters_.end()) oldest = waiters_.begin();
        logRefusal("web: refused %s: dropped for a newer connection (%u wait)", oldest->address.c_str(), WebDoor::MaxWaiting);
        close(*oldest);
        removeGone();
      }
      // Only now: under Wine each call costs a round trip to its server, and a storm's
      // connections that are closed at once need none but the accept and the close.
      u_long nonBlocking = 1;
      ioctlsocket(socket, FIONBIO, &nonBlocking);
      waiters_.push_back(std::move(newcomer));
    }
  }

  SOCKET listener_;
  Workers& workers_;
  DoorShared& shared_;
  std::vector<Waiter> waiters_;  // in the order they came
};

// A non-blocking listening socket on the address, with a backlog as long as the system allows.
SOCKET listenOn(const std::string& address, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return INVALID_SOCKET;
  SOCKET listener = INVALID_SOCKET;
  for (addrinfo* at = found; at != nullptr && listener == INVALID_SOCKET; at = at->ai_next) {
    SOCKET socket = WSASocketW(at->ai_family, at->ai_socktype, at->ai_protocol, nullptr, 0,
                               WSA_FLAG_NO_HANDLE_INHERIT | WSA_FLAG_OVERLAPPED);
    // Windows 7 before SP1 does not know the flag.
    if (socket == INVALID_SOCKET) socket = ::socket(at->ai_family, at->ai_socktype, at->ai_protocol);
    if (socket == INVALID_SOCKET) continue;
    // Another program must not take the port over while we hold it.
    BOOL exclusive = TRUE;
    setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    if (at->ai_family == AF_INET6) {
      DWORD both = 0;  // IPv4 clients too
      setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&both), sizeof both);
    }
    u_long nonBlocking = 1;
    if (bind(socket, at->ai_addr, static_cast<int>(at->ai_addrlen)) == 0 && listen(socket, SOMAXCONN) == 0 &&
        ioctlsocket(socket, FIONBIO, &nonBlocking) == 0) {
      listener = socket;
    } else {
      closesocket(socket);
    }
  }
  freeaddrinfo(found);
  return listener;
}

// The token kept in options.tokenFile, or a new one (kept there when the file is new).
bool obtainToken(const WebPolicy::Options& options, std::string& token, std::string& error) {
  std::uint8_t bytes[WebPolicy::TokenBytes];
  if (!options.tokenFile.empty()) {
    switch (Secret::readHexFile(options.tokenFile, bytes, sizeof bytes)) {
      case Secret::HexFile::Read:
        token = Secret::hexText(bytes, sizeof bytes);
        Secret::wipe(bytes, sizeof bytes);
        return true;
      case Secret::HexFile::NotHex:
        error = "the web gauge's token file " + options.tokenFile + " holds no token (delete it for a new one)";
        return false;
      case Secret::HexFile::CantRead:
        error = "can't read the web gauge's token file " + options.tokenFile;
        return false;
      case Secret::HexFile::CantOpen:
        break;  // none yet: a new one
    }
  }
  if (!Secret::randomBytes(bytes, sizeof bytes)) {
    error = "no random numbers from the system's cryptography API for the web gauge's token";
    return false;
  }
  token = Secret::hexText(bytes, sizeof bytes);
  if (!options.tokenFile.empty()) {
    // A new file only: another run may have made one meanwhile, and it wins. A token that
    // can't be kept still serves this run.
    unsigned long systemError = 0;
    const bool kept =
        Secret::writeNewFile(options.tokenFile, bytes, sizeof bytes, systemError) == Secret::NewFile::Written;
    if (!kept && web.log != nullptr) {
      const std::string note =
          "web: can't keep the token in " + options.tokenFile + ": the address changes at each start";
      web.log(note.c_str());
    }
  }
  Secret::wipe(bytes, sizeof bytes);
  return true;
}

// This PC's IPv4 addresses, in the system's order: those of the interfaces that are up, then
// those its host name resolves to (which may be loopback only, as many a hosts file says).
std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> addresses;
  const auto add = [&addresses](const sockaddr* address) {
    char text[INET_ADDRSTRLEN] = {};
    if (address != nullptr && address->sa_family == AF_INET &&
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text) != nullptr) {
      addresses.emplace_back(text);
    }
  };
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<std::uint8_t> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the call that sizes it and the one that fills it.
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result == NO_ERROR) {
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr; adapter = adapter->Next) {
      if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
      for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
        add(unicast->Address.lpSockaddr);
      }
    }
  }
  char host[256] = {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (gethostname(host, sizeof host - 1) == 0 && getaddrinfo(host, nullptr, &hints, &found) == 0) {
    for (addrinfo* at = found; at != nullptr; at = at->ai_next) add(at->ai_addr);
    freeaddrinfo(found);
  }
  return addresses;
}

// The bytes of a file of the page.
void setFile(httplib::Response& response, Resource resource) {
  const char* type = WebPolicy::contentType(resource);
  const EmbeddedImage* image = nullptr;
  const PageFile* file = nullptr;
  switch (resource) {
    case Resource::Page: file = &PageHtml; break;
    case Resource::Style: file = &PageStyle; break;
    case Resource::Script: file = &PageScript; break;
    case Resource::AngleRule: file = &PageAngleRule; break;
    case Resource::Face: image = &FaceImage; break;
    case Resource::Blades: image = &BladesImage; break;
    case Resource::Bezel: image = &BezelImage; break;
    case Resource::Lamp: image = &LampImage; break;
    case Resource::Glow: image = &GlowImage; break;
    case Resource::Stream:
    case Resource::None: break;
  }
  if (file != nullptr) response.set_content(file->text, file->size, type);
  if (image != nullptr) response.set_content(reinterpret_cast<const char*>(image->bytes), image->size, type);
}

// A browser's event stream, if a slot is free: the retry delay and the state at once, then an
// event whenever something changed (at most one a display frame) or the state again after
// KeepaliveMs.
bool openStream(const httplib::Request& request, httplib::Response& response) {
  std::unique_lock<std::mutex> hold(web.lock);
  if (web.streams >= WebPolicy::MaxStreams) return false;
  const unsigned streams = ++web.streams;
  hold.unlock();
  const std::string peer = request.remote_addr;
  logLine("web: browser %s connected (%u streams)", peer, streams);

  struct Sent {
    bool any = false;
    std::uint64_t changes = 0;
    bool up = false;
    std::int64_t atMs = 0;
    bool slow = false;
  };
  auto sent = std::make_shared<Sent>();
  response.set_content_provider(
      WebPolicy::contentType(Resource::Stream),
      [sent](std::size_t, httplib::DataSink& sink) {
        std::string text = sent->any ? std::string() : WebPolicy::streamPrologue();
        {
          std::unique_lock<std::mutex> hold(web.lock);
          for (;;) {
            if (web.stopping.load()) return false;
            const std::int64_t nowMs = clockMs();
            const Published& state = web.published;
            const std::int64_t age = Freshness::ageMs(state.lastExchangeMs, nowMs);
            const bool live = Freshness::valuesLive(state.up, age);
            const bool changed = !sent->any || state.changes != sent->changes || live != sent->up;
            long wait = sent->any ? WebPolicy::msUntilNextEvent(changed, static_cast<long>(nowMs - sent->atMs)) : 0;
            if (wait == 0) {
              text += WebPolicy::eventText(state.speed1, state.speed2, live);
              *sent = {true, state.changes, live, nowMs, false};
              break;
            }
            // Wake when the data goes stale, too: nobody publishes to say so.
            if (live) wait = std::min(wait, static_cast<long>(Freshness::StaleAfterMs - age));
            web.changed.wait_for(hold, std::chrono::milliseconds(std::max(1L, wait)));
          }
        }
        const std::int64_t beforeMs = clockMs();
        if (sink.write(text.data(), text.size())) return true;
        sent->slow = clockMs() - beforeMs >= static_cast<std::int64_t>(WebPolicy::WriteTimeoutMs) - 100;
        return false;
      },
      [sent, peer](bool) {
        unsigned streams = 0;
        {
          std::lock_guard<std::mutex> hold(web.lock);
          streams = --web.streams;
        }
        logLine(sent->slow ? "web: browser %s dropped: it took no data for 2 s (%u streams)"
                           : "web: browser %s left (%u streams)",
                peer, streams);
      });
  return true;
}

httplib::Server::HandlerResponse route(const httplib::Request& request, httplib::Response& response) {
  const WebPolicy::Answer answer = WebPolicy::answer(request.method, request.path, web.token);
  if (answer.status == 200 && answer.resource == Resource::Stream) {
    if (openStream(request, response)) return httplib::Server::HandlerResponse::Handled;
    logRefusal("web: refused %s: %u streams already (503)", request.remote_addr.c_str(), WebPolicy::MaxStreams);
    response.status = 503;
    response.set_content(refusalText(503), "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  }
  response.status = answer.status;
  if (answer.status == 200) {
    setFile(response, answer.resource);
  } else {
    if (answer.redirectToPage) response.set_header("Location", request.path + "/");
    if (answer.status == 405) response.set_header("Allow", "GET");
    response.set_content(refusalText(answer.status), "text/plain; charset=utf-8");
  }
  return httplib::Server::HandlerResponse::Handled;
}

}  // namespace

bool start(const WebPolicy::Options& options, LogFunction log, std::vector<std::string>& urls, std::string& error) {
  if (web.running.load()) {
    error = "the web gauge runs already";
    return false;
  }
  web.log = log;
  if (!obtainToken(options, web.token, error)) return false;
  web.stopping = false;
  web.refusals = LineLimit(WebDoor::RefusalLinesPerSecond);
  const SOCKET listener = listenOn(options.listenAddress, options.port);
  if (listener == INVALID_SOCKET) {
    error = "can't listen on " + options.listenAddress + ":" + std::to_string(options.port) + " for the web gauge";
    return false;
  }
  web.server = std::make_unique<GaugeServer>();
  GaugeServer& server = *web.server;
  const auto& headers = WebDoor::answerHeaders();
  server.set_default_headers(httplib::Headers(headers.begin(), headers.end()));
  server.set_payload_max_length(0);
  server.set_pre_routing_handler(route);
  server.serveFrom(listener);
  web.workers = std::make_unique<Workers>(WebPolicy::MaxStreams + WebPolicy::ShortRequestWorkers,
                                          [](Checked& request) { web.server->serve(request); });
  web.listener = listener;
  web.doorShared = std::make_unique<DoorShared>();
  web.running = true;
  for (std::thread& door : web.doors) door = std::thread([] { Door(web.listener, *web.workers, *web.doorShared).run(); });
  urls.clear();
  const bool everyInterface = options.listenAddress == "0.0.0.0" || options.listenAddress == "::";
  const std::vector<std::string> hosts =
      WebPolicy::tabletHosts(options.listenAddress, everyInterface ? interfaceAddresses() : std::vector<std::string>());
  for (const std::string& address : hosts) {
    urls.push_back("http://" + address + ":" + std::to_string(options.port) + "/" + web.token + "/");
  }
  return true;
}

void publish(double speed1, double speed2, bool linkUp, std::int64_t lastExchangeMs) {
  if (!web.running.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> hold(web.lock);
  Published& state = web.published;
  if (linkUp) state.lastExchangeMs = lastExchangeMs;
  // Compared as bytes, so that a NaN reading counts as unchanged.
  if (std::memcmp(&state.speed1, &speed1, sizeof speed1) == 0 &&
      std::memcmp(&state.speed2, &speed2, sizeof speed2) == 0 && state.up == linkUp) {
    return;
  }
  state.speed1 = speed1;
  state.speed2 = speed2;
  state.up = linkUp;
  ++state.changes;
  web.changed.notify_all();
}

unsigned browsers() {
  std::lock_guard<std::mutex> hold(web.lock);
  return web.streams;
}

void stop() {
  if (!web.running.load()) return;
  {
    std::lock_guard<std::mutex> hold(web.lock);
    web.stopping = true;
  }
  web.changed.notify_all();
  web.server->endServing();
  // The doors end within 200 ms, the workers' streams and reads within 100 ms, a write within
  // WriteTimeoutMs.
  for (std::thread& door : web.doors) door.join();
  closesocket(web.listener);
  web.listener = INVALID_SOCKET;
  web.doorShared.reset();
  web.workers->shutdown();
  web.workers.reset();
  web.server.reset();
  web.running = false;
}

}  // namespace WebGauge
