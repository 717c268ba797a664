// Under Wine: the simulator stand-in as a program. A raw client (not the link client) hands it
// blocks built by hand, malformed ones included, and checks what it answers and reports.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "standin_process.h"

namespace {

void putWord(std::uint8_t* at, std::uint32_t value) { std::memcpy(at, &value, 4); }

std::uint32_t getWord(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

// A hand-made request block of `size` bytes, named by a global atom, and the message to send it.
class RawClient {
 public:
  explicit RawClient(std::uint32_t size = 0x8000) {
    static int counter = 0;
    name_ = "StandInTest:" + std::to_string(GetCurrentProcessId()) + ":" + std::to_string(++counter);
    mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name_.c_str());
    if (mapping_ != nullptr) view_ = static_cast<std::uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, 0));
    atom_ = GlobalAddAtomA(name_.c_str());
  }
  ~RawClient() {
    if (view_ != nullptr) UnmapViewOfFile(view_);
    if (mapping_ != nullptr) CloseHandle(mapping_);
    if (atom_ != 0) GlobalDeleteAtom(atom_);
  }
  bool ok() const { return view_ != nullptr && atom_ != 0; }
  std::uint8_t* block() { return view_; }
  ATOM atom() const { return atom_; }

  // Sends `atom` (this block's by default) to the UIPCMAIN window; the answer, or -1.
  LONG_PTR send(WPARAM atom = 0) const {
    HWND window = FindWindowExA(nullptr, nullptr, "UIPCMAIN", nullptr);
    const UINT message = RegisterWindowMessageA("FsasmLib:IPC");
    DWORD_PTR answer = 0;
    if (SendMessageTimeoutA(window, message, atom != 0 ? atom : atom_, 0, SMTO_BLOCK, 5000, &answer) == 0) {
      return -1;
    }
    return static_cast<LONG_PTR>(answer);
  }

 private:
  std::string name_;
  HANDLE mapping_ = nullptr;
  std::uint8_t* view_ = nullptr;
  ATOM atom_ = 0;
};

}  // namespace

TEST(StandIn, ServesReadsAndWritesInPlaceAndKeepsHeaderWords) {
  StandInProcess server({"--kind", "3", "--speed2", "1999.75"});
  ASSERT_TRUE(server.ready());
  RawClient client;
  ASSERT_TRUE(client.ok());
  std::uint8_t* b = client.block();
  // write 2002 at 0x330A, read 0x3308, read 0x2500 (odd position), end.
  putWord(b + 0, 2); putWord(b + 4, 0x330A); putWord(b + 8, 2); b[12] = 0xD2; b[13] = 0x07;
  putWord(b + 14, 1); putWord(b + 18, 0x3308); putWord(b + 22, 4); putWord(b + 26, 0x12345678);
  putWord(b + 30, 0xAAAAAAAA);
  putWord(b + 34, 1); putWord(b + 38, 0x2500); putWord(b + 42, 8); putWord(b + 46, 0xFFFFFFFF);
  putWord(b + 58, 0);
  std::vector<std::uint8_t> headers(b, b + 30);

  EXPECT_EQ(client.send(), 1);
  EXPECT_EQ(std::vector<std::uint8_t>(b, b + 30), headers);
  EXPECT_EQ(getWord(b + 34), 1u);
  EXPECT_EQ(getWord(b + 38), 0x2500u);
  EXPECT_EQ(getWord(b + 42), 8u);
  EXPECT_EQ(getWord(b + 46), 0xFFFFFFFFu);
  // The client's 2002 lands inside the simulator word but leaves it as the server's own.
  EXPECT_EQ(getWord(b + 30), 0xFADE0003u);
  double speed2 = 0.0;
  std::memcpy(&speed2, b + 50, 8);
  EXPECT_EQ(speed2, 1999.75);
  EXPECT_EQ(server.linesOf("write", 1).at(0), "write 1.1 offset=0x330A size=2 data=D207");
  EXPECT_EQ(server.linesOf("read", 1).at(0), "read 1.2 offset=0x3308 size=4 dest=0x12345678");
}

TEST(StandIn, RefusesMalformedBlocksAndGoesOnServing) {
  StandInProcess server({"--speed1", "1500"});
  ASSERT_TRUE(server.ready());
  struct Case {
    const char* reason;
    std::function<void(std::uint8_t*)> fill;
  };
  const Case cases[] = {
      {"unknown-type", [](std::uint8_t* b) { putWord(b, 3); }},
      {"unknown-type", [](std::uint8_t* b) {
         putWord(b, 1); putWord(b + 4, 0x2400); putWord(b + 8, 0); putWord(b + 16, 0xFFFFFFFF);
       }},
      {"record-past-end", [](std::uint8_t* b) { putWord(b, 1); putWord(b + 4, 0); putWord(b + 8, 0x7FF1); }},
      {"record-past-end", [](std::uint8_t* b) { putWord(b, 2); putWord(b + 4, 0); putWord(b + 8, 0xFFFFFFF8); }},
      {"record-past-end", [](std::uint8_t* b) {  // a header that starts 8 bytes before the end
         putWord(b, 2); putWord(b + 4, 0); putWord(b + 8, 0x8000 - 8 - 12); putWord(b + 0x8000 - 8, 1);
       }},
      {"no-end-marker", [](std::uint8_t* b) { putWord(b, 2); putWord(b + 4, 0); putWord(b + 8, 0x8000 - 12); }},
      {"outside-data-area", [](std::uint8_t* b) { putWord(b, 1); putWord(b + 4, 0xFFFC); putWord(b + 8, 8); }},
      {"outside-data-area", [](std::uint8_t* b) { putWord(b, 2); putWord(b + 4, 0xFFFFFFF0); putWord(b + 8, 0x20); }},
  };
  unsigned exchange = 0;
  // The next exchange's report must be one refusal for `reason`.
  auto expectRefusal = [&](const std::string& reason) {
    ++exchange;
    const std::vector<std::string> refusals = server.linesOf("refuse", exchange);
    ASSERT_EQ(refusals.size(), 1u) << reason;
    EXPECT_EQ(refusals[0].find("refuse " + std::to_string(exchange) + " " + reason), 0u) << refusals[0];
    EXPECT_EQ(server.linesOf("answer", exchange).at(0), "answer " + std::to_string(exchange) + " 0");
  };
  for (const Case& c : cases) {
    RawClient client;
    ASSERT_TRUE(client.ok());
    c.fill(client.block());
    EXPECT_EQ(client.send(), 0) << c.reason;
    expectRefusal(c.reason);
  }
  {
    RawClient small(0x1000);  // smaller than a request block: can't be mapped as one
    ASSERT_TRUE(small.ok());
    EXPECT_EQ(small.send(), 0);
    expectRefusal("no-view");
  }
  {
    const ATOM orphan = GlobalAddAtomA("StandInTest:no such block");  // names nothing
    RawClient client;
    EXPECT_EQ(client.send(orphan), 0);
    GlobalDeleteAtom(orphan);
    expectRefusal("no-mapping");
  }
  {
    RawClient client;
    const ATOM gone = client.atom();
    GlobalDeleteAtom(gone);
    GlobalDeleteAtom(gone);  // whatever references remain: this atom names nothing now
    EXPECT_EQ(client.send(gone), 0);
    expectRefusal("unknown-atom");
  }
  RawClient client;
  ASSERT_TRUE(client.ok());
  putWord(client.block(), 1);
  putWord(client.block() + 4, 0x2400);
  putWord(client.block() + 8, 8);
  EXPECT_EQ(client.send(), 1);
  double speed1 = 0.0;
  std::memcpy(&speed1, client.block() + 16, 8);
  EXPECT_EQ(speed1, 1500.0);
}

TEST(StandIn, TakesSpeedsFromAProfileFile) {
  char directory[MAX_PATH];
  GetTempPathA(sizeof directory, directory);
  const std::string path = std::string(directory) + "standin-profile-" + std::to_string(GetCurrentProcessId()) + ".txt";
  FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs("# engines held apart\n0 1500 1600\n3600 1500 1600\n", file);
  std::fclose(file);
  {
    StandInProcess server({"--profile", path});
    ASSERT_TRUE(server.ready());
    RawClient client;
    ASSERT_TRUE(client.ok());
    std::uint8_t* b = client.block();
    putWord(b, 1); putWord(b + 4, 0x2400); putWord(b + 8, 8);
    putWord(b + 24, 1); putWord(b + 28, 0x2500); putWord(b + 32, 8);
    EXPECT_EQ(client.send(), 1);
    double speeds[2];
    std::memcpy(&speeds[0], b + 16, 8);
    std::memcpy(&speeds[1], b + 40, 8);
    EXPECT_EQ(speeds[0], 1500.0);
    EXPECT_EQ(speeds[1], 1600.0);
  }
  DeleteFileA(path.c_str());
}

TEST(StandIn, GoesAwayForOutagesAndComesBack) {
  StandInProcess server({"--outage-every", "1", "--outage-for", "1"});
  ASSERT_TRUE(server.ready());
  ASSERT_TRUE(server.waitForLine("outage begin", 5000));
  EXPECT_EQ(FindWindowExA(nullptr, nullptr, "UIPCMAIN", nullptr), nullptr);
  ASSERT_TRUE(server.waitForLine("outage end", 5000));
  RawClient client;
  ASSERT_TRUE(client.ok());
  putWord(client.block(), 1);
  putWord(client.block() + 4, 0x3304);
  putWord(client.block() + 8, 4);
  // The window may be going again by now; an answer, when there is one, is a served block.
  const LONG_PTR answer = client.send();
  EXPECT_TRUE(answer == 1 || (answer == -1 && server.linesOf("outage").size() >= 3)) << answer;
}
