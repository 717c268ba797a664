// The web gauge's server, its HTTP side: start and stop, the state the simulator side publishes,
// and what the workers do with a request, with cpp-httplib's request parsing and response
// writing. Every connection meets the door first (gauge_door.h): it reads each request's head
// and answers a stranger itself, so that no worker ever waits on a client. Only a GET under the
// token's folder, its head whole, goes on to the workers (gauge_workers.h), each address within
// its share of them, fed from the bytes the door read through a
// stream of ours (BoundedStream): it caps what a client may send and how long it may take, and
// hands the head on without its Range lines. One request per connection (no keep-alive). A
// browser's event stream holds one worker; each sends the latest state only (nothing queues per
// browser) and a browser that takes nothing for WriteTimeoutMs is dropped. This PC's addresses
// for the tablet are lan_addresses.h's, the token's file secret/'s.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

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
#include "dial/dial_art.h"
#include "net/net_socket.h"
#include "secret/secret_win.h"
#include "simlink/freshness.h"
#include "web/page_files.h"
#include "web/gauge_door.h"
#include "web/gauge_workers.h"
#include "web/lan_addresses.h"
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

struct Web {
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  std::mutex lock;  // guards published, streams
  std::condition_variable changed;
  Published published;
  unsigned streams = 0;
  std::string token;
  LogFunction log = nullptr;
  RefusalLog refusals;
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
    Net::setNoDelay(socket);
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

// The token kept in options.tokenFile, or a new one (kept there when the file is new): the
// file's rules are Secret::readOrMakeToken's.
bool obtainToken(const WebPolicy::Options& options, std::string& token, std::string& error) {
  std::uint8_t bytes[WebPolicy::TokenBytes];
  const Secret::Token got = Secret::readOrMakeToken(options.tokenFile, bytes, sizeof bytes);
  switch (got) {
    case Secret::Token::NotHex:
      error = "the web gauge's token file " + options.tokenFile + " holds no token (delete it for a new one)";
      return false;
    case Secret::Token::CantRead:
      error = "can't read the web gauge's token file " + options.tokenFile;
      return false;
    case Secret::Token::NoRandom:
      error = "no random numbers from the system's cryptography API for the web gauge's token";
      return false;
    case Secret::Token::MadeNotKept:
      // A token that can't be kept still serves this run.
      if (!options.tokenFile.empty() && web.log != nullptr) {
        const std::string note =
            "web: can't keep the token in " + options.tokenFile + ": the address changes at each start";
        web.log(note.c_str());
      }
      break;
    case Secret::Token::Read:
    case Secret::Token::Made:
      break;
  }
  token = Secret::hexText(bytes, sizeof bytes);
  Secret::wipe(bytes, sizeof bytes);
  return true;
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
// StateRepeatMs.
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
    web.refusals.line("web: refused %s: %u streams already (503)", request.remote_addr.c_str(), WebPolicy::MaxStreams);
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
  web.refusals.start(log);
  std::string why;
  SOCKET listener = Net::listenOn(options.listenAddress, options.port, Net::Family::Any, why);
  if (listener == INVALID_SOCKET) {
    error = "can't listen on " + options.listenAddress + ":" + std::to_string(options.port) + " for the web gauge";
    return false;
  }
  if (!Net::setNonBlocking(listener)) {
    error = "can't make the web gauge's listening socket non-blocking (error " + std::to_string(WSAGetLastError()) + ")";
    Net::closeSocket(listener);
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
                                          [](Checked& request) {
                                            const std::string address = request.address;
                                            web.server->serve(request);
                                            web.doorShared->giveShare(address);
                                          });
  web.listener = listener;
  web.doorShared = std::make_unique<DoorShared>();
  web.running = true;
  for (std::thread& door : web.doors) {
    door = std::thread([] {
      runDoor(DoorContext{web.listener, web.token, web.stopping, *web.workers, *web.doorShared, web.refusals});
    });
  }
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
  Net::closeSocket(web.listener);
  web.doorShared.reset();
  web.workers->shutdown();
  web.workers.reset();
  web.server.reset();
  web.running = false;
}

}  // namespace WebGauge
