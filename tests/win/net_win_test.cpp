// The socket layer and the event loop against real Winsock: the accept rule over a queue that
// holds connections reset while they waited, the burst's bound, and a loop that watches more
// sockets than it has events.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/clock.h"
#include "net/event_loop.h"
#include "net/net_socket.h"

namespace {

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(Net::start(error)) << error;
    listener = Net::listenOn("127.0.0.1", 0, Net::Family::IPv4, error);
    ASSERT_NE(listener, INVALID_SOCKET) << error;
    sockaddr_in local{};
    int length = sizeof local;
    getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length);
    port = ntohs(local.sin_port);
  }

  void TearDown() override {
    for (SOCKET& socket : clients) Net::closeSocket(socket);
    Net::closeSocket(listener);
  }

  // A client connected into the listener's queue (not accepted yet); its own port.
  std::uint16_t connectClient() {
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << WSAGetLastError();
    sockaddr_in local{};
    int length = sizeof local;
    getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
    clients.push_back(client);
    return ntohs(local.sin_port);
  }

  // Resets the latest client's connection: a close with a zero linger sends RST.
  void resetLatest() {
    linger hard{1, 0};
    setsockopt(clients.back(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
    Net::closeSocket(clients.back());
    clients.pop_back();
  }

  // The ports of the connections one burst took; the accepted sockets are closed.
  std::set<std::uint16_t> takeBurst(Net::Acceptor& acceptor, Net::Acceptor::Burst& burst) {
    std::set<std::uint16_t> ports;
    burst = acceptor.takeQueue(clockMs(), [&ports](SOCKET socket, const sockaddr_storage& from, int) {
      ports.insert(ntohs(reinterpret_cast<const sockaddr_in&>(from).sin_port));
      closesocket(socket);
    });
    return ports;
  }

  SOCKET listener = INVALID_SOCKET;
  std::uint16_t port = 0;
  std::vector<SOCKET> clients;
};

TEST_F(NetTest, ConnectionsResetInTheQueueAreDroppedAndTheOnesBehindThemTakenInTheSameBurst) {
  ASSERT_TRUE(Net::setNonBlocking(listener));
  for (int i = 0; i < 20; ++i) {
    connectClient();
    resetLatest();
  }
  const std::uint16_t honest = connectClient();
  Sleep(200);  // the resets reach the queue
  Net::Acceptor acceptor(listener);
  Net::Acceptor::Burst burst;
  const std::set<std::uint16_t> taken = takeBurst(acceptor, burst);
  EXPECT_EQ(taken.count(honest), 1u) << "the burst stopped at a reset connection";
  EXPECT_FALSE(burst.paused) << "paused for error " << burst.failure;
  EXPECT_EQ(burst.failure, 0);
  EXPECT_FALSE(burst.more);
}

TEST_F(NetTest, ABurstTakesAtMostItsBoundAndSaysTheQueueHoldsMore) {
  ASSERT_TRUE(Net::setNonBlocking(listener));
  std::set<std::uint16_t> queued;
  for (unsigned i = 0; i < Net::AcceptBurst + 6; ++i) queued.insert(connectClient());
  Sleep(100);
  Net::Acceptor acceptor(listener);
  Net::Acceptor::Burst first;
  std::set<std::uint16_t> taken = takeBurst(acceptor, first);
  EXPECT_EQ(first.taken, Net::AcceptBurst);
  EXPECT_TRUE(first.more);
  Net::Acceptor::Burst second;
  const std::set<std::uint16_t> rest = takeBurst(acceptor, second);
  EXPECT_EQ(second.taken, 6u);
  EXPECT_FALSE(second.more);
  taken.insert(rest.begin(), rest.end());
  EXPECT_EQ(taken, queued);
  // An empty queue: nothing taken, nothing paused.
  Net::Acceptor::Burst empty;
  EXPECT_TRUE(takeBurst(acceptor, empty).empty());
  EXPECT_FALSE(empty.more || empty.paused);
}

TEST_F(NetTest, TheLoopHearsEverySocketOfMoreThanItHasEventsForAndRunsItsTimers) {
  // More connections than the loop has events: several share one.
  constexpr int Count = 60;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < Count; ++i) ports.push_back(connectClient());
  Sleep(100);
  std::vector<SOCKET> accepted;
  Net::Acceptor acceptor(listener);
  ASSERT_TRUE(Net::setNonBlocking(listener));
  while (accepted.size() < Count) {
    const Net::Acceptor::Burst burst =
        acceptor.takeQueue(clockMs(), [&accepted](SOCKET socket, const sockaddr_storage&, int) { accepted.push_back(socket); });
    if (burst.taken == 0) break;
  }
  ASSERT_EQ(accepted.size(), static_cast<std::size_t>(Count));

  Net::EventLoop loop;
  std::vector<int> bytes(Count, 0);
  std::string error;
  for (int i = 0; i < Count; ++i) {
    ASSERT_TRUE(loop.watch(accepted[i], FD_READ | FD_CLOSE, [&, i](long events) {
      if ((events & FD_READ) == 0) return;
      char buffer[16];
      const int got = recv(accepted[i], buffer, sizeof buffer, 0);
      if (got > 0) bytes[i] += got;
    }, error)) << error;
  }
  int ticks = 0;
  loop.every(20, [&ticks] { ++ticks; });
  bool timedOut = false;
  const std::int64_t started = clockMs();
  loop.afterTurn([&] {
    int heard = 0;
    for (int count : bytes) heard += count > 0 ? 1 : 0;
    if (heard == Count && ticks >= 3) loop.stop();
    if (clockMs() - started > 20000) {
      timedOut = true;
      loop.stop();
    }
  });
  // Every client sends a byte, the last ones first.
  for (int i = Count - 1; i >= 0; --i) ASSERT_EQ(send(clients[i], "x", 1, 0), 1);
  ASSERT_TRUE(loop.run(error)) << error;
  EXPECT_FALSE(timedOut) << "not every socket was heard";
  for (int i = 0; i < Count; ++i) EXPECT_EQ(bytes[i], 1) << "socket " << i;
  EXPECT_GE(ticks, 3);

  // A socket no longer watched is not heard; the others still are.
  loop.unwatch(accepted[0]);
  std::fill(bytes.begin(), bytes.end(), 0);
  ASSERT_EQ(send(clients[0], "y", 1, 0), 1);
  ASSERT_EQ(send(clients[1], "y", 1, 0), 1);
  loop.afterTurn([&] {
    if (bytes[1] > 0) loop.stop();
  });
  ASSERT_TRUE(loop.run(error)) << error;
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[1], 1);
  // ... and stays non-blocking for whoever takes it over: its byte, then no wait. (A blocking
  // socket would give up after the receive time-out instead.)
  DWORD timeoutMs = 2000;
  setsockopt(accepted[0], SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
  char byte = 0;
  EXPECT_EQ(recv(accepted[0], &byte, 1, 0), 1);
  EXPECT_EQ(recv(accepted[0], &byte, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  for (SOCKET socket : accepted) closesocket(socket);
}

TEST_F(NetTest, TurnWithinBoundsTheNextWait) {
  Net::EventLoop loop;
  int turns = 0;
  loop.every(60000, [] {});
  loop.afterTurn([&] {
    if (++turns == 5) loop.stop();
    loop.turnWithin(0);
  });
  loop.turnWithin(0);
  const std::int64_t started = clockMs();
  std::string error;
  ASSERT_TRUE(loop.run(error)) << error;
  EXPECT_EQ(turns, 5);
  EXPECT_LT(clockMs() - started, 30000);  // not a minute's wait
}

}  // namespace
