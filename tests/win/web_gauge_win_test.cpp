// The web gauge's server in this process, read by a Winsock client of the test's own: what a
// browser's stream carries as the speeds are published, paced, repeated and going stale, a
// stop that ends the streams and frees the port for a new start, and the door: strangers
// answered without a worker, connections that do not show their head in time (token holders
// included), one address's share of the connections waiting to, and of the workers.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "simlink/freshness.h"
#include "web/web_door.h"
#include "web/web_gauge.h"

namespace {

using Clock = std::chrono::steady_clock;

// Winsock for every test of this program, whichever runs alone.
const bool winsockStarted = [] {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

long msSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::uint16_t freePort() {
  SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int length = sizeof address;
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  closesocket(probe);
  return ntohs(address.sin_port);
}

// A browser's stream, read event by event; from `from` when given (any loopback address).
class StreamClient {
 public:
  StreamClient(std::uint16_t port, const std::string& path, const char* from = nullptr) {
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from, &local.sin_addr);
      bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: test\r\n\r\n";
    connected_ = connected_ && send(socket_, request.data(), static_cast<int>(request.size()), 0) > 0;
  }
  ~StreamClient() { closesocket(socket_); }

  bool connected() const { return connected_; }
  bool closed() const { return closed_; }

  // The next event's data line, or "" when none came within timeoutMs or the stream ended.
  std::string nextEvent(long timeoutMs) {
    const Clock::time_point start = Clock::now();
    for (;;) {
      const std::size_t data = buffer_.find("data: ");
      const std::size_t end = data == std::string::npos ? data : buffer_.find("\n\n", data);
      if (end != std::string::npos) {
        const std::string event = buffer_.substr(data + 6, end - data - 6);
        buffer_.erase(0, end + 2);
        return event;
      }
      const long left = timeoutMs - msSince(start);
      if (left <= 0 || closed_) return "";
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(socket_, &readable);
      timeval wait{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
      if (select(0, &readable, nullptr, nullptr, &wait) <= 0) continue;
      char chunk[1024];
      const int got = recv(socket_, chunk, sizeof chunk, 0);
      if (got <= 0) {
        closed_ = true;
      } else {
        buffer_.append(chunk, static_cast<std::size_t>(got));
        received_.append(chunk, static_cast<std::size_t>(got));
      }
    }
  }

  // Everything the server sent so far, headers included.
  const std::string& received() const { return received_; }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  bool connected_ = false;
  bool closed_ = false;
  std::string buffer_;
  std::string received_;
};

// One connection from `from` (any loopback address) to the server: what it sends, and the
// status of the answer, if one comes.
class Client {
 public:
  Client(std::uint16_t port, const char* from) {
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                 connect(socket_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
  }
  ~Client() { closesocket(socket_); }

  bool connected() const { return connected_; }
  void send(const std::string& text) { ::send(socket_, text.data(), static_cast<int>(text.size()), 0); }

  // The answer's status once its head has come (0: the server closed or reset the connection
  // without one, -1: nothing within timeoutMs).
  int status(long timeoutMs) {
    const Clock::time_point start = Clock::now();
    while (received_.find("\r\n\r\n") == std::string::npos) {
      const long left = timeoutMs - msSince(start);
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(socket_, &readable);
      timeval wait{static_cast<long>(std::max(0L, left) / 1000), static_cast<long>((std::max(0L, left) % 1000) * 1000)};
      if (select(0, &readable, nullptr, nullptr, &wait) <= 0) return -1;
      char chunk[1024];
      const int got = recv(socket_, chunk, sizeof chunk, 0);
      if (got <= 0) return 0;
      received_.append(chunk, static_cast<std::size_t>(got));
    }
    return received_.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(received_.c_str() + 9) : 0;
  }

  const std::string& received() const { return received_; }

  // Whether the server has sent anything yet, without waiting.
  bool answered() {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket_, &readable);
    timeval now{0, 0};
    return select(0, &readable, nullptr, nullptr, &now) > 0;
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  bool connected_ = false;
  std::string received_;
};

std::string pathOf(const std::string& url) {
  return url.substr(url.find('/', std::string("http://").size()));
}

class WebGaugeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(winsockStarted);
    options_.enabled = true;
    options_.port = freePort();
    std::vector<std::string> urls;
    std::string error;
    ASSERT_TRUE(WebGauge::start(options_, nullptr, urls, error)) << error;
    ASSERT_EQ(urls.size(), 1u);
    ASSERT_EQ(urls[0].rfind("http://127.0.0.1:" + std::to_string(options_.port) + "/", 0), 0u) << urls[0];
    page_ = pathOf(urls[0]);
  }

  void TearDown() override { WebGauge::stop(); }

  WebPolicy::Options options_;
  std::string page_;
};

}  // namespace

TEST_F(WebGaugeTest, StreamsTheStateThenEachChangeAtMostOnceAFrame) {
  StreamClient stream(options_.port, page_ + "stream");
  ASSERT_TRUE(stream.connected());
  EXPECT_EQ(stream.nextEvent(5000), "{\"speed1\":0,\"speed2\":0,\"up\":false}");
  EXPECT_NE(stream.received().find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(stream.received().find("retry: 1000"), std::string::npos);

  WebGauge::publish(2100.0, 2110.5, true, clockMs());
  EXPECT_EQ(stream.nextEvent(2000), "{\"speed1\":2100,\"speed2\":2110.5,\"up\":true}");

  // Two hundred changes within some 100 ms: far fewer events, the last one the latest value.
  const Clock::time_point start = Clock::now();
  for (int i = 1; i <= 200; ++i) {
    WebGauge::publish(2100.0, 2100.0 + i, true, clockMs());
    Sleep(i % 4 == 0 ? 1 : 0);
  }
  const long publishing = msSince(start);
  long events = 0;
  bool latest = false;
  for (std::string event; !latest && !(event = stream.nextEvent(1000)).empty();) {
    ++events;
    latest = event == "{\"speed1\":2100,\"speed2\":2300,\"up\":true}";
  }
  const long elapsed = msSince(start);
  EXPECT_TRUE(latest) << "the last change never came";
  EXPECT_LE(events, elapsed / WebPolicy::MinEventIntervalMs + 2)
      << events << " events in " << elapsed << " ms (publishing took " << publishing << " ms)";
}

TEST_F(WebGaugeTest, RepeatsTheStateAndMarksDataThatNobodyConfirmsAsDown) {
  StreamClient stream(options_.port, page_ + "stream");
  ASSERT_FALSE(stream.nextEvent(5000).empty());
  WebGauge::publish(2100.0, 2110.0, true, clockMs());
  ASSERT_EQ(stream.nextEvent(2000), "{\"speed1\":2100,\"speed2\":2110,\"up\":true}");
  const Clock::time_point confirmed = Clock::now();

  // Confirmed every 20 ms for a while: the same state again at the keepalive, still up.
  Clock::time_point lastConfirmed = confirmed;
  while (msSince(confirmed) < 1200) {
    WebGauge::publish(2100.0, 2110.0, true, clockMs());
    lastConfirmed = Clock::now();
    Sleep(20);
  }
  EXPECT_EQ(stream.nextEvent(1000), "{\"speed1\":2100,\"speed2\":2110,\"up\":true}");

  // Then nobody confirms it: about StaleAfterMs after the last confirmation it is sent as down,
  // speeds kept. Timed from that confirmation, not from here: the keepalive just read may
  // have come late on a busy machine.
  const Clock::time_point silent = lastConfirmed;
  std::string event;
  while (msSince(silent) < 3000 && !(event = stream.nextEvent(3000)).empty() &&
         event.find("\"up\":false") == std::string::npos) {
  }
  const long waited = msSince(silent);
  EXPECT_EQ(event, "{\"speed1\":2100,\"speed2\":2110,\"up\":false}");
  EXPECT_GE(waited, Freshness::StaleAfterMs - 50);
  EXPECT_LT(waited, 2500);
}

TEST_F(WebGaugeTest, StopEndsTheStreamsAndFreesThePort) {
  StreamClient stream(options_.port, page_ + "stream");
  ASSERT_FALSE(stream.nextEvent(5000).empty());
  const Clock::time_point start = Clock::now();
  WebGauge::stop();
  EXPECT_LT(msSince(start), 3000);
  stream.nextEvent(3000);
  EXPECT_TRUE(stream.closed());
  EXPECT_TRUE(stream.nextEvent(0).empty());

  // Started again on the same port; a second start while it runs is refused.
  std::vector<std::string> urls;
  std::string error;
  ASSERT_TRUE(WebGauge::start(options_, nullptr, urls, error)) << error;
  EXPECT_FALSE(WebGauge::start(options_, nullptr, urls, error));
  StreamClient again(options_.port, pathOf(urls[0]) + "stream");
  EXPECT_FALSE(again.nextEvent(5000).empty());
}

TEST(WebGaugeStart, RefusesAnAddressItCannotListenOn) {
  WebPolicy::Options options;
  options.enabled = true;
  options.listenAddress = "203.0.113.7";  // not this machine's
  options.port = freePort();
  std::vector<std::string> urls;
  std::string error;
  EXPECT_FALSE(WebGauge::start(options, nullptr, urls, error));
  EXPECT_NE(error.find("203.0.113.7"), std::string::npos) << error;
  EXPECT_TRUE(urls.empty());
  WebGauge::publish(1.0, 2.0, true, clockMs());  // a no-op with no server
}

namespace {

std::vector<std::string> logged;
void logLine(const char* line) { logged.push_back(line); }

std::string tokenOf(const std::string& url) {
  const std::string path = pathOf(url);
  return path.substr(1, path.size() - 2);
}

std::string contents(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "(none)";
  char text[256];
  DWORD got = 0;
  ReadFile(file, text, sizeof text, &got, nullptr);
  CloseHandle(file);
  return std::string(text, got);
}

}  // namespace

// The token is kept in its file from run to run; a file that holds no token stops the start;
// a token that can't be kept is logged (without the token) and serves this run all the same.
TEST(WebGaugeStart, KeepsItsTokenInItsFileAndRunsWhenItCannot) {
  ASSERT_TRUE(winsockStarted);
  char temp[MAX_PATH];
  ASSERT_NE(GetTempPathA(sizeof temp, temp), 0u);
  const std::string folder = std::string(temp) + "vek-web-token-" + std::to_string(GetCurrentProcessId());
  const std::string junk = folder + "\\junk.web-token";
  // Removes the folder with what the test puts there, however the test ends.
  struct Scratch {
    const std::string& folder;
    const std::string& junk;
    void remove() const {
      DeleteFileA((folder + "\\mirror.key.web-token").c_str());
      DeleteFileA(junk.c_str());
      RemoveDirectoryA(folder.c_str());
    }
    ~Scratch() { remove(); }
  } scratch{folder, junk};
  scratch.remove();  // Wine reuses process ids: an earlier process may have been killed half-way
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr)) << folder;
  WebPolicy::Options options;
  options.enabled = true;
  options.port = freePort();
  options.tokenFile = folder + "\\mirror.key.web-token";
  std::vector<std::string> urls;
  std::string error;
  logged.clear();

  // First start: a new token, kept.
  ASSERT_TRUE(WebGauge::start(options, logLine, urls, error)) << error;
  WebGauge::stop();
  ASSERT_EQ(urls.size(), 1u);
  const std::string token = tokenOf(urls[0]);
  EXPECT_EQ(token.size(), WebPolicy::TokenLength);
  EXPECT_EQ(contents(options.tokenFile), token + "\r\n");
  // Next start: the same address.
  ASSERT_TRUE(WebGauge::start(options, logLine, urls, error)) << error;
  WebGauge::stop();
  EXPECT_EQ(tokenOf(urls[0]), token);
  EXPECT_TRUE(logged.empty());

  // A file that holds no token is left for the user to look at.
  HANDLE file = CreateFileA(junk.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(file, "not a token\n", 12, &written, nullptr);
  CloseHandle(file);
  options.tokenFile = junk;
  EXPECT_FALSE(WebGauge::start(options, logLine, urls, error));
  EXPECT_NE(error.find("holds no token"), std::string::npos) << error;
  EXPECT_EQ(contents(junk), "not a token\n");

  // A file that can't be made: a new token each start, and one log line that says so.
  options.tokenFile = folder + "\\missing\\mirror.key.web-token";
  urls.clear();
  ASSERT_TRUE(WebGauge::start(options, logLine, urls, error)) << error;
  WebGauge::stop();
  ASSERT_EQ(urls.size(), 1u);
  const std::string unkept = tokenOf(urls[0]);
  EXPECT_EQ(unkept.size(), WebPolicy::TokenLength);
  EXPECT_NE(unkept, token);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("can't keep the token"), std::string::npos) << logged[0];
  EXPECT_EQ(logged[0].find(unkept), std::string::npos);
}

// Token holders whose heads are slow to come, more of them than the workers and the queue before
// them: none holds a worker. While they wait at the door a stranger is refused and a tablet is
// served, and each of them is refused (408) once the door's time for a head is up, long before
// a worker's deadline for a whole request.
TEST_F(WebGaugeTest, TokenHoldersWithSlowHeadsHoldNoWorker) {
  std::vector<std::unique_ptr<Client>> slow;
  const unsigned busy = WebPolicy::MaxStreams + WebPolicy::ShortRequestWorkers + WebDoor::MaxQueuedRequests;
  const Clock::time_point start = Clock::now();
  for (unsigned i = 0; i < busy; ++i) {
    // From three addresses, each below the door's share for one address: a share's newcomers
    // are closed (OneAddressHasItsShareOfTheDoorsPlaces), which is not what this test is about.
    const std::string address = "127.0.0." + std::to_string(11 + i % 3);
    slow.push_back(std::make_unique<Client>(options_.port, address.c_str()));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send("GET " + page_ + " HTTP/1.1\r\n");  // and the rest of the head never
  }
  Client stranger(options_.port, "127.0.0.2");
  stranger.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  Client tablet(options_.port, "127.0.0.1");
  tablet.send("GET " + page_ + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(stranger.status(2500), 403) << stranger.received();
  EXPECT_NE(stranger.received().find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_EQ(tablet.status(2500), 200) << tablet.received();
  for (auto& client : slow) EXPECT_EQ(client->status(5000), 408) << client->received();
  EXPECT_LT(msSince(start), static_cast<long>(WebPolicy::RequestDeadlineMs));
}

// One address gets at most MaxWorkersPerAddress workers (its streams here): one more request of
// its own is told to come back (503) while another address is served, and a worker it gave up
// is its own again.
TEST_F(WebGaugeTest, OneAddressHasItsShareOfTheWorkers) {
  std::vector<std::unique_ptr<StreamClient>> streams;
  for (unsigned i = 0; i < WebDoor::MaxWorkersPerAddress; ++i) {
    streams.push_back(std::make_unique<StreamClient>(options_.port, page_ + "stream", "127.0.0.11"));
    ASSERT_FALSE(streams.back()->nextEvent(5000).empty()) << i;
  }
  Client more(options_.port, "127.0.0.11");
  more.send("GET " + page_ + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(more.status(5000), 503) << more.received();
  StreamClient tablet(options_.port, page_ + "stream", "127.0.0.1");
  EXPECT_FALSE(tablet.nextEvent(5000).empty());
  // One stream ends: its worker sees so at its next event, and the address has room again.
  streams.front().reset();
  const Clock::time_point gone = Clock::now();
  int status = 503;
  while (status == 503 && msSince(gone) < 5000) {
    Client again(options_.port, "127.0.0.11");
    again.send("GET " + page_ + " HTTP/1.1\r\nHost: x\r\n\r\n");
    status = again.status(5000);
  }
  EXPECT_EQ(status, 200);
}

// A connection that has sent nothing is closed, one with half a request line is refused, both
// long before a worker's deadline for a whole request.
TEST_F(WebGaugeTest, AConnectionWithoutItsRequestLineIsClosedSoon) {
  const Clock::time_point start = Clock::now();
  Client silent(options_.port, "127.0.0.2");
  Client half(options_.port, "127.0.0.2");
  half.send("GET /" + page_.substr(1, 10));
  EXPECT_EQ(half.status(5000), 408) << half.received();
  EXPECT_EQ(silent.status(5000), 0);
  EXPECT_LT(msSince(start), static_cast<long>(WebPolicy::RequestDeadlineMs) - 1000);
}

// One address has at most MaxWaitingPerAddress connections in the door at once (waiting for
// their head, or refused and read until they close): its others are closed as they
// come, without an answer. Another address has places of its own meanwhile.
TEST_F(WebGaugeTest, OneAddressHasItsShareOfTheDoorsPlaces) {
  std::vector<std::unique_ptr<Client>> clients;
  const Clock::time_point start = Clock::now();
  for (unsigned i = 0; i < WebDoor::MaxWaitingPerAddress + 24; ++i) {
    clients.push_back(std::make_unique<Client>(options_.port, "127.0.0.2"));
    clients.back()->send("G");  // half a request line: refused once its time is up
  }
  const long opening = msSince(start);
  Client tablet(options_.port, "127.0.0.1");
  tablet.send("GET " + page_ + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(tablet.status(5000), 200);

  unsigned refused = 0;
  unsigned closed = 0;
  for (auto& client : clients) {
    const int status = client->status(5000);
    refused += status == 408 ? 1 : 0;
    closed += status == 0 ? 1 : 0;
  }
  EXPECT_EQ(refused + closed, clients.size());
  // The first ones take the places, each for HeadMs and LingerMs; the others, opened
  // meanwhile, find none.
  EXPECT_GE(refused, WebDoor::MaxWaitingPerAddress);
  EXPECT_GT(closed, 0u) << clients.size() << " opened in " << opening << " ms";
}
