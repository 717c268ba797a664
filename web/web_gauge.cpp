// The web gauge's server: cpp-httplib's HTTP parsing and response writing, held inside bounds
// of our own. Every connection carries one request (no keep-alive) and goes through a stream
// of ours that caps what a client may send and how long it may take; a fixed pool of workers
// serves them, and while every worker is busy the accept loop waits, so further connections
// stay in the system's backlog instead of piling up here. A browser's event stream holds one
// worker; each sends the latest state only (nothing queues per browser) and a browser that
// takes nothing for WriteTimeoutMs is dropped.
#include <winsock2.h>
#include <windows.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "dial/dial_art.h"
#include "secret/secret_win.h"
#include "simlink/freshness.h"
#include "web/page_files.h"
#include "web/web_gauge.h"

namespace WebGauge {
namespace {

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
  std::unique_ptr<GaugeServer> server;
  std::thread listener;
};

Web web;

void logLine(const char* format, const std::string& peer, unsigned streams) {
  if (web.log == nullptr) return;
  char line[200];
  std::snprintf(line, sizeof line, format, peer.c_str(), streams);
  web.log(line);
}

// A connection's socket as httplib sees it, within our bounds: at most MaxRequestBytes read in
// all, the whole request within RequestDeadlineMs, and no write waiting longer than
// WriteTimeoutMs for the browser to take data.
class BoundedStream : public httplib::Stream {
 public:
  explicit BoundedStream(socket_t socket)
      : socket_(socket), deadlineMs_(clockMs() + WebPolicy::RequestDeadlineMs) {}

  bool is_readable() const override {
    const long left = static_cast<long>(deadlineMs_ - clockMs());
    return left > 0 && httplib::detail::select_read(socket_, left / 1000, (left % 1000) * 1000) > 0;
  }

  bool is_writable() const override {
    return httplib::detail::select_write(socket_, WebPolicy::WriteTimeoutMs / 1000,
                                         (WebPolicy::WriteTimeoutMs % 1000) * 1000) > 0;
  }

  // httplib reads the request a byte at a time; the bytes come from our buffer, filled with
  // what the socket holds, up to the budget.
  ssize_t read(char* ptr, size_t size) override {
    if (start_ == end_) {
      if (received_ >= WebPolicy::MaxRequestBytes || !is_readable()) return -1;
      const int got = recv(socket_, buffer_, static_cast<int>(WebPolicy::MaxRequestBytes - received_), 0);
      if (got <= 0) return got;
      received_ += static_cast<std::size_t>(got);
      start_ = 0;
      end_ = static_cast<std::size_t>(got);
    }
    const std::size_t count = std::min(size, end_ - start_);
    std::memcpy(ptr, buffer_ + start_, count);
    start_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    const int sent = send(socket_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 20)), 0);
    return sent < 0 ? -1 : sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    httplib::detail::get_remote_ip_and_port(socket_, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    httplib::detail::get_local_ip_and_port(socket_, ip, port);
  }
  socket_t socket() const override { return socket_; }

 private:
  socket_t socket_;
  std::int64_t deadlineMs_;
  char buffer_[WebPolicy::MaxRequestBytes];
  std::size_t received_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// A fixed set of workers. enqueue waits while no worker is idle, which holds the accept loop.
class BoundedPool : public httplib::TaskQueue {
 public:
  explicit BoundedPool(unsigned workers) : idle_(workers) {
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }

  void enqueue(std::function<void()> job) override {
    std::unique_lock<std::mutex> hold(lock_);
    // Checked again every 100 ms: a stop may come while every worker is busy.
    while (jobs_.size() >= idle_ && !web.stopping.load()) room_.wait_for(hold, std::chrono::milliseconds(100));
    jobs_.push_back(std::move(job));
    ready_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      closing_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> hold(lock_);
        ready_.wait(hold, [this] { return !jobs_.empty() || closing_; });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        --idle_;
      }
      job();
      {
        std::lock_guard<std::mutex> hold(lock_);
        ++idle_;
      }
      room_.notify_one();
    }
  }

  std::mutex lock_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

class GaugeServer : public httplib::Server {
 private:
  // One request per connection, read through our bounded stream.
  bool process_and_close_socket(socket_t socket) override {
    // No delay for the events' small writes, and a small send buffer: a browser that stops
    // reading fills it soon, and its stream is dropped instead of queueing for minutes.
    BOOL noDelay = TRUE;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    int sendBuffer = WebPolicy::StreamSendBufferBytes;
    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sendBuffer), sizeof sendBuffer);
    BoundedStream stream(socket);
    bool closed = true;
    const bool served = process_request(stream, true, closed, nullptr);
    httplib::detail::shutdown_socket(socket);
    httplib::detail::close_socket(socket);
    return served;
  }
};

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

// The addresses to show: the one listened on, or for every interface this PC's IPv4 ones.
std::vector<std::string> addressesToShow(const std::string& listenAddress) {
  std::vector<std::string> addresses;
  if (listenAddress == "0.0.0.0") {
    char host[256] = {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (gethostname(host, sizeof host - 1) == 0 && getaddrinfo(host, nullptr, &hints, &found) == 0) {
      for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr &&
            std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
          addresses.emplace_back(text);
        }
      }
      freeaddrinfo(found);
    }
    if (addresses.empty()) addresses.emplace_back("127.0.0.1");
  } else if (listenAddress.find(':') != std::string::npos) {
    addresses.push_back("[" + listenAddress + "]");
  } else {
    addresses.push_back(listenAddress);
  }
  return addresses;
}

const char* refusalText(int status) {
  switch (status) {
    case 301:
      return "Moved to the page's address.\n";
    case 403:
      return "Forbidden: open the address that mirror.exe showed when it started; it holds the access token.\n";
    case 404:
      return "Not found.\n";
    case 405:
      return "Only GET is served here.\n";
    default:
      return "Too many browsers are connected; try again later.\n";
  }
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
  web.server = std::make_unique<GaugeServer>();
  GaugeServer& server = *web.server;
  server.new_task_queue = [] { return new BoundedPool(WebPolicy::MaxStreams + WebPolicy::ShortRequestWorkers); };
  server.set_default_headers({
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
      {"Referrer-Policy", "no-referrer"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"Cache-Control", "no-store"},
  });
  server.set_payload_max_length(0);
  // The accept loop looks for a stop this often (Winsock's select wakes for nothing else).
  server.set_idle_interval(0, 200000);
  server.set_socket_options([](socket_t socket) {
    // Another program must not take the port over while we hold it.
    BOOL exclusive = TRUE;
    setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  });
  server.set_pre_routing_handler(route);
  if (!server.bind_to_port(options.listenAddress.c_str(), options.port)) {
    error = "can't listen on " + options.listenAddress + ":" + std::to_string(options.port) + " for the web gauge";
    web.server.reset();
    return false;
  }
  web.running = true;
  web.listener = std::thread([] { web.server->listen_after_bind(); });
  urls.clear();
  for (const std::string& address : addressesToShow(options.listenAddress)) {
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

void stop() {
  if (!web.running.load()) return;
  {
    std::lock_guard<std::mutex> hold(web.lock);
    web.stopping = true;
  }
  web.changed.notify_all();
  // A stop before the accept loop began would find nothing to stop.
  while (!web.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  web.server->stop();
  web.listener.join();
  web.server.reset();
  web.running = false;
}

}  // namespace WebGauge
