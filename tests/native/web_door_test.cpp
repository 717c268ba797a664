// The web gauge's door without sockets: which first bytes of a connection go on to a worker
// and which get which refusal, the budgets of connections that have not shown the token, the
// refusals' log limit, and a request head without its Range lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "line_limit/line_limit.h"
#include "web/web_door.h"
#include "web/web_policy.h"

using namespace WebDoor;

namespace {

const std::string Token = "0123456789abcdef0123456789abcdef";

Verdict check(const std::string& bytes) { return checkRequestLine(bytes.data(), bytes.size(), Token); }

}  // namespace

TEST(WebDoor, OnlyAGetUnderTheTokensFolderGoesOnToAWorker) {
  const std::string get = "GET /" + Token;
  struct Case {
    std::string bytes;
    Step step;
    int status;
  } cases[] = {
      // Whole lines that carry the token: the rest of the head may still be on its way.
      {get + "/ HTTP/1.1\r\n", Step::Admit, 0},
      {get + "/stream HTTP/1.1\r\nHost: x\r\n\r\n", Step::Admit, 0},
      {get + " HTTP/1.1\r\n", Step::Admit, 0},              // the library redirects it
      {get + "?x HTTP/1.1\r\n", Step::Admit, 0},
      {get + "/secret.txt HTTP/1.1\r\n", Step::Admit, 0},   // the library's 404
      {get + "/ HTTP/1.1\n", Step::Admit, 0},
      // Not yet a whole line: read on, however little came.
      {"", Step::Wait, 0},
      {"G", Step::Wait, 0},
      {get + "/ HTTP/1.1\r", Step::Wait, 0},
      {"GET / HTTP/1.1", Step::Wait, 0},
      {std::string(WebPolicy::MaxRequestBytes - 1, 'a'), Step::Wait, 0},
      {std::string(WebPolicy::MaxRequestBytes, 'a'), Step::Refuse, 414},
      // No token, a wrong one, or one that is not the first segment whole.
      {"GET / HTTP/1.1\r\n", Step::Refuse, 403},
      {"GET /face.png HTTP/1.1\r\n", Step::Refuse, 403},
      {"GET /" + Token.substr(0, 31) + "/ HTTP/1.1\r\n", Step::Refuse, 403},
      {"GET /" + Token + "0/ HTTP/1.1\r\n", Step::Refuse, 403},
      {"GET /0123456789ABCDEF0123456789ABCDEF/ HTTP/1.1\r\n", Step::Refuse, 403},
      {"GET //" + Token + "/ HTTP/1.1\r\n", Step::Refuse, 403},
      {"GET /x/" + Token + "/ HTTP/1.1\r\n", Step::Refuse, 403},
      {"GET /%30123456789abcdef0123456789abcdef/ HTTP/1.1\r\n", Step::Refuse, 403},
      {"GET http://x/" + Token + "/ HTTP/1.1\r\n", Step::Refuse, 403},
      {"GET * HTTP/1.1\r\n", Step::Refuse, 403},
      // Any other method, with the token or without.
      {"POST /" + Token + "/ HTTP/1.1\r\n", Step::Refuse, 405},
      {"HEAD /" + Token + "/ HTTP/1.1\r\n", Step::Refuse, 405},
      {"get /" + Token + "/ HTTP/1.1\r\n", Step::Refuse, 405},
      {"GETS /" + Token + "/ HTTP/1.1\r\n", Step::Refuse, 405},
      {"OPTIONS * HTTP/1.1\r\n", Step::Refuse, 405},
      // Not a request line.
      {"\r\n", Step::Refuse, 400},
      {"GET\r\n", Step::Refuse, 400},
      {get + "/\r\n", Step::Refuse, 400},
      {" GET /" + Token + "/ HTTP/1.1\r\n", Step::Refuse, 400},
      {"GET  /" + Token + "/ HTTP/1.1\r\n", Step::Refuse, 400},
      {std::string("\x16\x03\x01\x02\x00\n", 6), Step::Refuse, 400},
  };
  for (const Case& c : cases) {
    const Verdict got = check(c.bytes);
    EXPECT_EQ(got.step, c.step) << c.bytes;
    EXPECT_EQ(got.status, c.status) << c.bytes;
    EXPECT_EQ(std::string(got.reason).find(Token), std::string::npos);
  }
  // No token made: nothing goes on.
  EXPECT_EQ(checkRequestLine("GET // HTTP/1.1\r\n", 17, "").status, 403);
}

TEST(WebDoor, RefusalsAreWholeShortAnswersWithTheAnswerHeaders) {
  for (int status : {400, 403, 405, 408, 414, 503}) {
    const std::string text = refusal(status);
    EXPECT_EQ(text.rfind("HTTP/1.1 " + std::to_string(status) + " ", 0), 0u) << text;
    for (const auto& header : answerHeaders()) {
      EXPECT_NE(text.find("\r\n" + header.first + ": " + header.second + "\r\n"), std::string::npos)
          << status << " " << header.first;
    }
    const std::size_t head = text.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    const std::string body = text.substr(head + 4);
    EXPECT_EQ(body, refusalText(status));
    EXPECT_NE(text.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(text.find("Allow: GET\r\n") != std::string::npos, status == 405) << status;
    EXPECT_LT(text.size(), 1024u);
  }
}

TEST(WebDoor, HeadEndsAtTheFirstBareCrlfLineAfterTheRequestLine) {
  struct Case {
    std::string bytes;
    std::size_t length;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 18},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nbody", 27},
      {"GET / HTTP/1.1\r\nHost: x\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r", 0},
      {"\r\n\r\n", 4},  // an empty request line, then the end
      {"GET / HTTP/1.1\n\n", 0},  // a bare LF line ends nothing for the library
      {"GET / HTTP/1.1\r\nA: b\n\nRange: bytes=0-1\r\n\r\n", 42},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(headLength(c.bytes), c.length) << c.bytes;
}

TEST(WebDoor, TheHeadLosesEveryRangeLineAndNothingElse) {
  const std::string line = "GET /" + Token + "/gauge.mjs HTTP/1.1\r\n";
  std::string parts = "Range: bytes=0-";
  for (int i = 0; i < 1300; ++i) parts += ",0-";
  struct Case {
    std::string head;
    std::string kept;
  } cases[] = {
      {line + "Host: x\r\nRange: bytes=0-1,0-1\r\nAccept: */*\r\n\r\n", line + "Host: x\r\nAccept: */*\r\n\r\n"},
      {line + "range: bytes=1-\r\nRANGE:bytes=2-\r\nrAnGe \t: bytes=3-\r\n\r\n", line + "\r\n"},
      {line + parts + "\r\n\r\n", line + "\r\n"},
      // After a bare LF line the library still reads headers: so does this.
      {line + "A: b\n\nRange: bytes=0-1\r\n\r\n", line + "A: b\n\n\r\n"},
      {line + "Range: x\nHost: y\r\n\r\n", line + "Host: y\r\n\r\n"},
      // Names that only look like it, and a request line that says Range, stay.
      {line + "Ranges: x\r\nX-Range: y\r\nIf-Range: z\r\nRange\r\nRang: w\r\n\r\n",
       line + "Ranges: x\r\nX-Range: y\r\nIf-Range: z\r\nRange\r\nRang: w\r\n\r\n"},
      {"Range: bytes=0-1\r\n\r\n", "Range: bytes=0-1\r\n\r\n"},
      {line + "\r\n", line + "\r\n"},
  };
  for (const Case& c : cases) {
    ASSERT_NE(headLength(c.head), 0u) << c.head;
    EXPECT_EQ(withoutRange(c.head), c.kept) << c.head;
  }
}

// Per address, then in all: an address that is full has its newcomers refused, and a door that
// is full drops its oldest for a newcomer, so that one address can't keep another out.
TEST(WebDoor, WaitingConnectionsAreBoundedInAllAndPerAddress) {
  Waiting waiting;
  EXPECT_EQ(waiting.room("10.0.0.2"), Waiting::Room::Yes);
  for (unsigned i = 0; i < MaxWaitingPerAddress; ++i) {
    ASSERT_EQ(waiting.room("10.0.0.2"), Waiting::Room::Yes) << i;
    waiting.add("10.0.0.2");
  }
  EXPECT_EQ(waiting.room("10.0.0.2"), Waiting::Room::AddressFull);
  EXPECT_EQ(waiting.room("10.0.0.3"), Waiting::Room::Yes);
  EXPECT_EQ(waiting.from("10.0.0.2"), MaxWaitingPerAddress);

  // Other addresses fill the rest; then every newcomer, from a fresh address too, costs the
  // oldest its place, but a full address stays full.
  unsigned host = 3;
  while (waiting.total() < MaxWaiting) {
    const std::string address = "10.0.0." + std::to_string(host);
    if (waiting.room(address) != Waiting::Room::Yes) {
      ++host;
      continue;
    }
    waiting.add(address);
  }
  EXPECT_EQ(waiting.room("10.0.0.200"), Waiting::Room::DropOldest);
  EXPECT_EQ(waiting.room("10.0.0.2"), Waiting::Room::AddressFull);
  // One leaves: room for one more, from any address.
  waiting.remove("10.0.0.2");
  EXPECT_EQ(waiting.room("10.0.0.2"), Waiting::Room::Yes);
  EXPECT_EQ(waiting.room("10.0.0.200"), Waiting::Room::Yes);

  // Everything gone leaves nothing behind, and a stray remove changes nothing.
  waiting.remove("10.0.0.99");
  EXPECT_EQ(waiting.total(), MaxWaiting - 1);
  for (unsigned h = 2; h <= host; ++h) {
    const std::string address = "10.0.0." + std::to_string(h);
    while (waiting.from(address) != 0) waiting.remove(address);
  }
  EXPECT_EQ(waiting.total(), 0u);
  EXPECT_EQ(waiting.addresses(), 0u);
  waiting.remove("10.0.0.2");
  EXPECT_EQ(waiting.total(), 0u);
  EXPECT_EQ(waiting.room("10.0.0.2"), Waiting::Room::Yes);
}

TEST(WebDoor, RefusalLinesAreLimitedAndTheRestCountedOnceTheSecondEnds) {
  LineLimit limiter(RefusalLinesPerSecond);
  // A storm: 300 refusals a second for three seconds, one every 1/300 s.
  unsigned written = 0;
  unsigned told = 0;
  std::vector<unsigned> perSecond(3, 0);
  for (int i = 0; i < 900; ++i) {
    const std::int64_t nowMs = 1000000 + i * 10 / 3;
    told += limiter.takeHeld(nowMs);
    if (limiter.allow(nowMs)) {
      ++written;
      ++perSecond[static_cast<std::size_t>((nowMs - 1000000) / 1000)];
    }
  }
  for (unsigned lines : perSecond) EXPECT_EQ(lines, RefusalLinesPerSecond);
  // The last second's count comes once it has ended, with nothing more refused; and only once.
  EXPECT_EQ(limiter.takeHeld(1000000 + 2999), 0u);
  told += limiter.takeHeld(1000000 + 3100);
  EXPECT_EQ(written + told, 900u);
  EXPECT_EQ(limiter.takeHeld(1000000 + 9000), 0u);

  // A quiet time after it: each refusal is written again.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.allow(1000000 + 20000 + i * 500));
  EXPECT_EQ(limiter.takeHeld(1000000 + 30000), 0u);

  // Held back and then admitted in a new second before anyone asked: still told, once.
  LineLimit late(1);
  EXPECT_TRUE(late.allow(0));
  EXPECT_FALSE(late.allow(10));
  EXPECT_FALSE(late.allow(20));
  EXPECT_TRUE(late.allow(1500));
  EXPECT_EQ(late.takeHeld(1600), 2u);
  EXPECT_EQ(late.takeHeld(5000), 0u);
}
