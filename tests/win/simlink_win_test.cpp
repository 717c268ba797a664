// Under Wine: the real link client against a real stand-in server in its own process. Each test
// starts its stand-ins and ends them; none runs beside another test's server window.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "simlink/sim_link.h"
#include "simlink/sim_link_inspect.h"
#include "block_atoms.h"
#include "import_patch.h"
#include "standin_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// The comma operator drops the call's result and yields true, so the constant exists to run the
// call while the program's globals are initialised, before the first test asks whether an atom
// exists.
const bool staleAtomsForgotten = (forgetStaleBlockAtomsBeforeTheTests(), true);

// Finding an atom does not raise its reference count, so this check neither keeps an atom alive
// nor has to be undone.
bool atomExists(const std::string& name) { return GlobalFindAtomA(name.c_str()) != 0; }

// The handle is closed before returning because a named mapping lives as long as any handle or
// view of it does. A probe that kept its handle would make the next check of the same name succeed
// by itself.
bool mappingExists(const std::string& name) {
  HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
  if (mapping != nullptr) CloseHandle(mapping);
  return mapping != nullptr;
}

// The request block as another process sees it, mapped by name.
std::uint32_t blockWord(const std::string& name, std::uint32_t at) {
  // 0xBAD0BAD0 comes back both when the name can't be opened and when it can't be mapped. The
  // callers expect 1 or 0, so a failure can't pass for the word they look for.
  HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
  if (mapping == nullptr) return 0xBAD0BAD0;
  const auto* view = static_cast<const std::uint8_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
  std::uint32_t word = 0xBAD0BAD0;
  if (view != nullptr) {
    // The offset is in bytes and is not checked here: at + 4 must stay inside the mapping. memcpy
    // also copes with an offset that is not aligned to four.
    std::memcpy(&word, view + at, 4);
    UnmapViewOfFile(view);
  }
  CloseHandle(mapping);
  return word;
}

// A global atom's name has at most 255 characters, so the buffer holds it with its end mark. An
// atom that doesn't exist gives length 0 and so an empty string, which fails a comparison with a
// block name.
std::string atomName(std::uint16_t atom) {
  char name[256];
  const UINT length = GlobalGetAtomNameA(atom, name, sizeof name);
  return std::string(name, length);
}

// The cast to unsigned keeps the low 32 bits: 0x00007FFE12345678 becomes "0x12345678". Digits are
// upper case and leading zeros are dropped, which the text in the server's report has to match
// exactly.
std::string low32Hex(const void* address) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(address)));
  return text;
}

// Fractions are cut off, so 99.9 ms counts as 99. The lower bounds in the tests leave a few
// milliseconds of slack per sleep for this and for timer granularity.
long long millisecondsSince(Clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
}

// Turns a result into text for failure messages. A test with a local variable called name has to
// write ::name to reach it.
const char* name(SimLinkResult result) { return simLinkResultName(result); }

// Every Sleep the thread that made the log calls while the log lives, in order. The sleeps
// still happen: the calls are passed on to the real Sleep.
class SleepLog {
 public:
  // The replacement is a plain function without an object, so it finds its log through the static
  // pointer set here. One log at a time: a second one would take over the pointer, and the end of
  // either would clear it.
  SleepLog() : thread_(GetCurrentThreadId()), patch_("KERNEL32.dll", "Sleep", reinterpret_cast<void*>(&record)) {
    realSleep = reinterpret_cast<void(WINAPI*)(DWORD)>(patch_.original());
    active = this;
  }
  // Cleared before the members are destroyed, so a Sleep that still arrives through the
  // replacement is passed on without touching the vector.
  ~SleepLog() { active = nullptr; }
  bool installed() const { return patch_.installed(); }
  const std::vector<DWORD>& sleeps() const { return sleeps_; }

 private:
  // Must have Sleep's own signature and calling convention, since callers reach it believing it is
  // Sleep. The thread check keeps other threads out of the vector, which has no lock, and out of
  // the expected sequence.
  static void WINAPI record(DWORD ms) {
    SleepLog* log = active;
    if (log != nullptr && GetCurrentThreadId() == log->thread_) log->sleeps_.push_back(ms);
    realSleep(ms);
  }
  static inline SleepLog* active = nullptr;
  static inline void(WINAPI* realSleep)(DWORD) = nullptr;
  DWORD thread_;
  std::vector<DWORD> sleeps_;
  ImportPatch patch_;
};

// While it lives, every SendMessageTimeoutA fails at once and leaves `lastError` behind, as a
// message no window took would; counts the attempts.
class FailingSend {
 public:
  explicit FailingSend(DWORD lastError)
      : patch_("USER32.dll", "SendMessageTimeoutA", reinterpret_cast<void*>(&fail)) {
    // Both values are static because the replacement function has no object. Resetting the count
    // here gives each new instance a fresh start, while the last count stays readable after the
    // instance is gone.
    error = lastError;
    attempts = 0;
  }
  bool installed() const { return patch_.installed(); }
  static inline int attempts = 0;

 private:
  static LRESULT WINAPI fail(HWND, UINT, WPARAM, LPARAM, UINT, UINT, PDWORD_PTR answer) {
    ++attempts;
    if (answer != nullptr) *answer = 0;
    // Set last, directly before returning, so that nothing in between can replace the code. The
    // return value 0 is what SendMessageTimeoutA gives on failure, and the caller then has just
    // this code to tell the causes apart.
    SetLastError(error);
    return 0;
  }
  static inline DWORD error = 0;
  ImportPatch patch_;
};

// The expected log of equal sleeps: sleepsOf(5, 100) is five entries of 100, and a count of 0
// gives an empty list, meaning no sleep at all.
std::vector<DWORD> sleepsOf(int count, DWORD ms) { return std::vector<DWORD>(static_cast<std::size_t>(count), ms); }

// These must equal the numbers openWith passes as text. Both have an exact binary form, so the
// tests can compare them with EXPECT_EQ and need no tolerance.
const double Speed1 = 2100.5;
const double Speed2 = 2087.25;

// A stand-in with known speeds and a link opened to it.
class OpenLink : public ::testing::Test {
 protected:
  // An ASSERT in a helper leaves the helper but not the test, which is why callers wrap this in
  // ASSERT_NO_FATAL_FAILURE. Without that a test would go on with a link that never opened.
  void openWith(const std::vector<std::string>& faults) {
    std::vector<std::string> args = {"--speed1", "2100.5", "--speed2", "2087.25"};
    args.insert(args.end(), faults.begin(), faults.end());
    server_.reset(new StandInProcess(args));
    ASSERT_TRUE(server_->ready());
    SimLinkResult result = SimLinkResult::NotOpen;
    ASSERT_TRUE(SimLink::open(0, result)) << name(result);
    // The handshake must have taken exactly one exchange, because the tests number their own from
    // 2 and use "--faults-after 1" to let the handshake through before a fault begins.
    ASSERT_EQ(server_->exchanges(), 1);
  }
  void TearDown() override {
    // The link is closed while its server still exists, then the server is ended. Both steps can
    // be repeated, which matters because one test calls TearDown itself and the framework then
    // calls it again.
    SimLink::close();
    server_.reset();
  }
  std::unique_ptr<StandInProcess> server_;
};

}  // namespace

TEST(SimLinkWithoutServer, OpenAcquiresNothingAndTheOtherOperationsAnswerNotOpen) {
  // With no parent given, this searches the top-level windows. A leftover server would be found by
  // open() and turn the expected NoServerWindow into something else, so the test stops here.
  ASSERT_EQ(FindWindowExA(nullptr, nullptr, "UIPCMAIN", nullptr), nullptr) << "a server window is left over";
  ASSERT_EQ(FindWindowExA(nullptr, nullptr, "FS98MAIN", nullptr), nullptr) << "a server window is left over";
  SimLink::close();  // on a link never opened
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Preset to the opposite of what is expected, so an operation that fails without setting the
    // result is noticed.
    SimLinkResult result = SimLinkResult::Ok;
    EXPECT_FALSE(SimLink::open(0, result));
    EXPECT_EQ(result, SimLinkResult::NoServerWindow) << name(result);
    // An attempt that finds no window does not use up a number. Since close() never sets the
    // counter back, 0 here, like the 1 other tests expect, needs a process in which no earlier
    // open has counted.
    EXPECT_EQ(SimLinkInspect::openCounter(), 0u);
    EXPECT_EQ(SimLinkInspect::requestAtom(), 0);
    EXPECT_FALSE(SimLinkInspect::hasMapping());
    EXPECT_FALSE(SimLinkInspect::isOpen());
    EXPECT_FALSE(atomExists(blockName(1)));
    EXPECT_FALSE(mappingExists(blockName(1)));
  }
  // The operations must refuse before looking at the request: the offset, size and buffer are all
  // valid, so the closed link is the one reason left to fail.
  double buffer = 0.0;
  SimLinkResult result = SimLinkResult::Ok;
  EXPECT_FALSE(SimLink::queueRead(0x2400, 8, &buffer, result));
  EXPECT_EQ(result, SimLinkResult::NotOpen);
  result = SimLinkResult::Ok;
  EXPECT_FALSE(SimLink::queueWrite(0x2400, 8, &buffer, result));
  EXPECT_EQ(result, SimLinkResult::NotOpen);
  result = SimLinkResult::Ok;
  EXPECT_FALSE(SimLink::process(result));
  EXPECT_EQ(result, SimLinkResult::NotOpen);
}

TEST(SimLinkOpen, NamesEveryBlockWithTheNextCounterAndCloseReleasesIt) {
  StandInProcess server({"--speed1", "2100.5"});
  ASSERT_TRUE(server.ready());
  // Up to 10, whose name ends in "A": the counter is written in hexadecimal.
  for (std::uint32_t counter = 1; counter <= 10; ++counter) {
    SCOPED_TRACE("open number " + std::to_string(counter));
    SimLinkResult result = SimLinkResult::NotOpen;
    const Clock::time_point started = Clock::now();
    ASSERT_TRUE(SimLink::open(0, result)) << name(result);
    EXPECT_GE(millisecondsSince(started), 95);  // one exchange and its 100 ms sleep
    EXPECT_EQ(result, SimLinkResult::Ok);
    EXPECT_EQ(SimLinkInspect::openCounter(), counter);
    EXPECT_EQ(SimLinkInspect::queuedBytes(), 0u);
    EXPECT_EQ(SimLinkInspect::serverVersion(), 0x19980005u);
    EXPECT_EQ(SimLinkInspect::simulatorVersion(), 0u);
    const std::string expected = blockName(counter);
    if (counter == 10) {
      // Ten is the first number whose decimal and hexadecimal forms differ: a decimal name would
      // end in ":10".
      EXPECT_EQ(expected.substr(expected.rfind(':')), ":A");
    }
    EXPECT_EQ(atomName(SimLinkInspect::requestAtom()), expected);
    EXPECT_TRUE(mappingExists(expected));

    // The versions are filled at once: one exchange, both reads and the client's 2002.
    ASSERT_EQ(server.exchanges(), static_cast<int>(counter));
    // Each open makes one exchange, so the exchange number on the server's side equals the open
    // counter, and the counter can select the report lines below.
    EXPECT_EQ(reportField(server.linesOf("exchange", counter).at(0), "block"), expected);
    const std::vector<std::string> reads = server.linesOf("read", counter);
    const std::vector<std::string> writes = server.linesOf("write", counter);
    ASSERT_EQ(reads.size(), 2u);
    ASSERT_EQ(writes.size(), 1u);
    // The line is cut before " dest" because the destination is an address inside the client,
    // which the test can't know.
    EXPECT_EQ(reads[0].substr(0, reads[0].find(" dest")), "read " + std::to_string(counter) + ".1 offset=0x3304 size=4");
    EXPECT_EQ(reads[1].substr(0, reads[1].find(" dest")), "read " + std::to_string(counter) + ".2 offset=0x3308 size=4");
    // The data is shown in memory order. 2002 is 0x07D2, and its low byte comes first, giving
    // D207.
    EXPECT_EQ(writes[0], "write " + std::to_string(counter) + ".3 offset=0x330A size=2 data=D207");
    EXPECT_EQ(server.linesOf("answer", counter).at(0), "answer " + std::to_string(counter) + " 1");

    SimLink::close();
    EXPECT_FALSE(SimLinkInspect::isOpen());
    EXPECT_FALSE(SimLinkInspect::hasMapping());
    EXPECT_EQ(SimLinkInspect::requestAtom(), 0);
    // Both names must be gone before the next round, which shows that close() gave back its own
    // references and didn't just forget them.
    EXPECT_FALSE(atomExists(expected));
    EXPECT_FALSE(mappingExists(expected));
    SimLink::close();  // twice in a row: nothing more happens
    EXPECT_EQ(SimLinkInspect::openCounter(), counter);
  }
}

TEST(SimLinkOpen, ANameInUseFailsWithMappingFailedAndReleasesTheAtom) {
  StandInProcess server({});
  ASSERT_TRUE(server.ready());
  const std::string squatted = blockName(1);
  // INVALID_HANDLE_VALUE asks for a mapping backed by the paging file. Creating a mapping whose
  // name exists still returns a handle, to the existing object, so the client has to notice the
  // clash itself and not take a valid handle for success.
  HANDLE squatter = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x8000, squatted.c_str());
  ASSERT_NE(squatter, nullptr);

  SimLinkResult result = SimLinkResult::Ok;
  EXPECT_FALSE(SimLink::open(0, result));
  EXPECT_EQ(result, SimLinkResult::MappingFailed) << name(result);
  EXPECT_FALSE(SimLinkInspect::isOpen());
  EXPECT_FALSE(SimLinkInspect::hasMapping());
  EXPECT_FALSE(atomExists(squatted));
  // The failure comes before any message is sent, so the server never hears of the block.
  EXPECT_EQ(server.exchanges(), 0);
  CloseHandle(squatter);
  // Had the client kept its handle to the object, the name would still be in use.
  EXPECT_FALSE(mappingExists(squatted));

  // The next attempt goes on counting and succeeds.
  ASSERT_TRUE(SimLink::open(0, result)) << name(result);
  // The failed attempt used up number 1, so the retry gets a new name and would not meet the same
  // clash again even if the other holder had stayed.
  EXPECT_EQ(SimLinkInspect::openCounter(), 2u);
  EXPECT_EQ(atomName(SimLinkInspect::requestAtom()), blockName(2));
  SimLink::close();
}

TEST(SimLinkOpen, AcceptsOrRejectsTheServerByItsVersionWords) {
  struct Case {
    std::vector<std::string> args;
    // The kind the caller asks for. 0 accepts whichever the server reports, as the case with kind
    // 7 shows; any other value must match it.
    std::uint32_t simulatorKind;
    SimLinkResult expected;
    // Checked just for Ok and SimulatorMismatch, the results reached after the version words were
    // accepted.
    std::uint32_t kindAfterwards;
  };
  // The lowest accepted server version is 0x19980005, so 0x19980004 sits right below the limit.
  // 0xFFFFFFFF would be -1 in a signed comparison and be refused. The same old version gives a
  // different result depending on which window class was found.
  const Case cases[] = {
      {{}, 0, SimLinkResult::Ok, 0},
      {{"--server-version", "0x19980004"}, 0, SimLinkResult::ServerVersionRejected, 0},
      {{"--class", "FS98MAIN", "--server-version", "0x19980004"}, 0, SimLinkResult::FallbackVersionRejected, 0},
      {{"--class", "FS98MAIN"}, 0, SimLinkResult::Ok, 0},
      {{"--server-version", "0xFFFFFFFF"}, 0, SimLinkResult::Ok, 0},  // compared unsigned
      {{"--sim-version", "0xFADF0000"}, 0, SimLinkResult::ServerVersionRejected, 0},  // tag one bit off
      {{"--sim-version", "0x7ADE0007"}, 0, SimLinkResult::ServerVersionRejected, 0},
      {{"--kind", "7"}, 0, SimLinkResult::Ok, 7},
      {{"--kind", "7"}, 7, SimLinkResult::Ok, 7},
      {{"--kind", "7"}, 5, SimLinkResult::SimulatorMismatch, 7},
  };
  std::uint32_t counter = 0;
  for (const Case& c : cases) {
    std::string description;
    for (const std::string& arg : c.args) description += arg + " ";
    SCOPED_TRACE("stand-in " + description + "simulatorKind " + std::to_string(c.simulatorKind));
    // Lives for one case, so the next open can't find the window of the previous case's server.
    StandInProcess server(c.args);
    ASSERT_TRUE(server.ready());
    SimLinkResult result = SimLinkResult::NotOpen;
    const bool opened = SimLink::open(c.simulatorKind, result);
    // Rejected opens count too, as the server's window was found, so the test's own counter moves
    // with every case to keep naming the right block.
    ++counter;
    EXPECT_EQ(result, c.expected) << name(result);
    EXPECT_EQ(opened, c.expected == SimLinkResult::Ok);
    EXPECT_EQ(SimLinkInspect::isOpen(), opened);
    // A rejected open must leave neither atom nor mapping behind, so all of these follow the one
    // flag.
    EXPECT_EQ(atomExists(blockName(counter)), opened);
    EXPECT_EQ(SimLinkInspect::hasMapping(), opened);
    EXPECT_EQ(mappingExists(blockName(counter)), opened);
    EXPECT_EQ(server.exchanges(), 1);
    if (c.expected == SimLinkResult::Ok || c.expected == SimLinkResult::SimulatorMismatch) {
      EXPECT_EQ(SimLinkInspect::simulatorVersion(), c.kindAfterwards);
    }
    SimLink::close();
  }
}

TEST(SimLinkOpen, LooksForTheFallbackClassOnlyWithoutTheFirst) {
  // Only the fallback server would refuse; the first class must be the one asked.
  StandInProcess fallback({"--class", "FS98MAIN", "--answer", "0"});
  StandInProcess first({});
  ASSERT_TRUE(fallback.ready());
  ASSERT_TRUE(first.ready());
  SimLinkResult result = SimLinkResult::NotOpen;
  EXPECT_TRUE(SimLink::open(0, result)) << name(result);
  EXPECT_EQ(first.exchanges(), 1);
  EXPECT_EQ(fallback.exchanges(), 0);
  SimLink::close();
}

TEST(SimLinkOpen, HandshakeRepeatsUntilTheVersionsArriveAtMostFiveTimes) {
  struct Case {
    std::vector<std::string> args;
    SimLinkResult expected;
    // The versions arrive in the exchange after the number given: "4" needs the fifth and last
    // permitted exchange, "2" needs three. "never" runs into the limit of five.
    int exchanges;
  };
  const Case cases[] = {
      {{"--versions-after", "never"}, SimLinkResult::ServerVersionRejected, 5},
      {{"--class", "FS98MAIN", "--versions-after", "never"}, SimLinkResult::FallbackVersionRejected, 5},
      {{"--versions-after", "4"}, SimLinkResult::Ok, 5},
      {{"--versions-after", "2"}, SimLinkResult::Ok, 3},
      {{"--answer", "0"}, SimLinkResult::RequestRefused, 1},  // a failing exchange ends the handshake
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    StandInProcess server(c.args);
    ASSERT_TRUE(server.ready());
    SimLinkResult result = SimLinkResult::NotOpen;
    const Clock::time_point started = Clock::now();
    std::vector<DWORD> sleeps;
    {
      // Created after the server is ready, so waiting for its start is not logged, and ended
      // before the report is read. What remains are the sleeps of open() itself.
      SleepLog log;
      ASSERT_TRUE(log.installed());
      EXPECT_EQ(SimLink::open(0, result), c.expected == SimLinkResult::Ok);
      sleeps = log.sleeps();
    }
    const long long elapsed = millisecondsSince(started);
    EXPECT_EQ(result, c.expected) << name(result);
    EXPECT_EQ(SimLinkInspect::isOpen(), c.expected == SimLinkResult::Ok);
    ASSERT_EQ(server.exchanges(), c.exchanges);
    // A 100 ms sleep after each exchange that was answered; a failing one ends the handshake at once.
    const int answered = c.expected == SimLinkResult::RequestRefused ? 0 : c.exchanges;
    EXPECT_EQ(sleeps, sleepsOf(answered, 100));
    // For five answered exchanges this allows 475 ms up to 2500 ms. The log above proves the
    // lengths asked for; the clock proves that the time really passed.
    EXPECT_GE(elapsed, 95 * answered);
    EXPECT_LT(elapsed, 100 * answered + 2000);
    for (int exchange = 1; exchange <= c.exchanges; ++exchange) {
      EXPECT_EQ(server.linesOf("read", exchange).size(), 2u) << "exchange " << exchange;
      // Each repeat asks for both versions again, but the client's own number is written once, in
      // the first exchange.
      EXPECT_EQ(server.linesOf("write", exchange).size(), exchange == 1 ? 1u : 0u) << "exchange " << exchange;
    }
    SimLink::close();
  }
}

TEST_F(OpenLink, AlreadyOpenLeavesTheLinkAndItsQueueAlone) {
  ASSERT_NO_FATAL_FAILURE(openWith({}));
  double speed = 0.0;
  SimLinkResult result = SimLinkResult::NotOpen;
  ASSERT_TRUE(SimLink::queueRead(0x2400, 8, &speed, result));
  // A read takes a 16-byte header plus room for its data: 16 + 8 = 24.
  EXPECT_EQ(SimLinkInspect::queuedBytes(), 24u);

  EXPECT_FALSE(SimLink::open(0, result));
  EXPECT_EQ(result, SimLinkResult::AlreadyOpen) << name(result);
  EXPECT_TRUE(SimLinkInspect::isOpen());
  EXPECT_EQ(SimLinkInspect::openCounter(), 1u);
  EXPECT_EQ(SimLinkInspect::queuedBytes(), 24u);
  EXPECT_EQ(SimLinkInspect::queuedRequests(), 1u);
  EXPECT_EQ(server_->exchanges(), 1);

  // Running the queue after the refused open proves that the record itself survived, not just the
  // byte count.
  ASSERT_TRUE(SimLink::process(result)) << name(result);
  EXPECT_EQ(speed, Speed1);
  const std::vector<std::string> reads = server_->linesOf("read", 2);
  ASSERT_EQ(reads.size(), 1u);
  // The destination field carries the buffer's address, its low 32 bits where addresses are wider.
  EXPECT_EQ(reads[0], "read 2.1 offset=0x2400 size=8 dest=" + low32Hex(&speed));
}

TEST_F(OpenLink, ServesRecordsInOrderSoWritesSteerTheServer) {
  ASSERT_NO_FATAL_FAILURE(openWith({}));
  const double steered = 2222.0;
  double readBack[2] = {0.0, 0.0};
  double later = 0.0;
  SimLinkResult result = SimLinkResult::NotOpen;
  // Nothing reaches the buffers when a read is queued. They are filled by process(), so they must
  // stay alive until it returns.
  ASSERT_TRUE(SimLink::queueRead(0x2400, 8, &readBack[0], result));
  ASSERT_TRUE(SimLink::queueWrite(0x2400, 8, &steered, result));
  ASSERT_TRUE(SimLink::queueRead(0x2400, 8, &readBack[1], result));
  ASSERT_TRUE(SimLink::process(result)) << name(result);
  // All three records travel in one exchange. The first read sees 2100.5, the write then stores
  // 2222.0, and the read behind it already gets 2222.0.
  EXPECT_EQ(readBack[0], Speed1);
  EXPECT_EQ(readBack[1], steered);
  EXPECT_EQ(SimLinkInspect::queuedBytes(), 0u);
  EXPECT_EQ(SimLinkInspect::queuedRequests(), 0u);
  // A separate exchange shows that the written value stayed in the server and was not just visible
  // within the request that carried it.
  ASSERT_TRUE(SimLink::queueRead(0x2400, 8, &later, result));
  ASSERT_TRUE(SimLink::process(result)) << name(result);
  EXPECT_EQ(later, steered);
}

TEST_F(OpenLink, ProcessWithNothingQueuedSendsAndWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(openWith({}));
  SimLinkResult result = SimLinkResult::Ok;
  EXPECT_FALSE(SimLink::process(result));
  EXPECT_EQ(result, SimLinkResult::NothingQueued) << name(result);
  // Gives a message sent by mistake time to arrive and be reported before the exchanges are
  // counted.
  Sleep(300);
  EXPECT_EQ(server_->exchanges(), 1);
  // An end marker written now would have replaced the handshake's first type word.
  EXPECT_EQ(blockWord(blockName(1), 0), 1u);
}

TEST_F(OpenLink, QueueLimitHoldsForReadsAndWritesWithoutWrapAround) {
  ASSERT_NO_FATAL_FAILURE(openWith({}));
  // The largest size that still fits with a read's header: 0x7F00 - 16 = 32496, and 32496 + 16 =
  // 32512 fills the limit exactly.
  const std::uint32_t largest = 0x7F00 - 16;
  // Filled with 0xEE so that a byte that was never delivered differs from the zeros and speeds the
  // server holds.
  std::vector<std::uint8_t> readInto(largest, 0xEE);
  const std::vector<std::uint8_t> writeFrom(largest, 0x11);
  // Reads come first on purpose: the write fills the same range in the server, and the checks
  // after the loop expect the data from before it.
  for (bool asWrite : {false, true}) {
    SCOPED_TRACE(asWrite ? "write" : "read");
    auto queue = [&](std::uint32_t size, SimLinkResult& result) {
      return asWrite ? SimLink::queueWrite(0x2400, size, writeFrom.data(), result)
                     : SimLink::queueRead(0x2400, size, readInto.data(), result);
    };
    SimLinkResult result = SimLinkResult::Ok;
    // One byte too many, then two sizes whose sum with the 16-byte header wraps in 32 bits:
    // 0xFFFFFFFF + 16 becomes 15 and 0xFFFFFFF0 + 16 becomes 0. A limit check on the wrapped sum
    // would let both in.
    for (std::uint32_t size : {largest + 1, 0xFFFFFFFFu, 0xFFFFFFF0u}) {
      EXPECT_FALSE(queue(size, result)) << size;
      EXPECT_EQ(result, SimLinkResult::QueueFull) << name(result);
      EXPECT_EQ(SimLinkInspect::queuedBytes(), 0u);
      EXPECT_EQ(SimLinkInspect::queuedRequests(), 0u);
    }
    EXPECT_FALSE(SimLink::process(result));
    EXPECT_EQ(result, SimLinkResult::NothingQueued);

    ASSERT_TRUE(queue(largest, result)) << name(result);
    // A write's header is 12 bytes, four fewer than a read's. The largest write therefore leaves
    // 32508 bytes queued, and even the 12 bytes of an empty write no longer fit: 32508 + 12 =
    // 32520.
    EXPECT_EQ(SimLinkInspect::queuedBytes(), asWrite ? largest + 12 : largest + 16);
    EXPECT_FALSE(queue(0, result));  // a full queue takes not even an empty record
    EXPECT_EQ(result, SimLinkResult::QueueFull);
    ASSERT_TRUE(SimLink::process(result)) << name(result);
    const std::vector<std::string> records = server_->linesOf(asWrite ? "write" : "read");
    ASSERT_FALSE(records.empty());
    // The list holds records of all exchanges, the handshake's included, so the last one is the
    // record just sent.
    EXPECT_EQ(reportField(records.back(), "size"), std::to_string(largest));
  }
  // The read delivered the data area from 0x2400 on; the write then filled it with 0x11.
  double speed = 0.0;
  std::memcpy(&speed, readInto.data(), 8);
  EXPECT_EQ(speed, Speed1);
  EXPECT_EQ(readInto.back(), 0);
  std::uint8_t stored[8] = {};
  SimLinkResult result = SimLinkResult::Ok;
  // Reads the last eight bytes of the written range, at 0x2400 + 32496 - 8 = 0xA2E8, to show that
  // the write arrived up to its end.
  ASSERT_TRUE(SimLink::queueRead(0x2400 + largest - 8, 8, stored, result));
  ASSERT_TRUE(SimLink::process(result));
  EXPECT_EQ(std::vector<std::uint8_t>(stored, stored + 8), std::vector<std::uint8_t>(8, 0x11));
}

TEST_F(OpenLink, AReadOfSizeZeroQueuesAHeaderAndDeliversNothing) {
  ASSERT_NO_FATAL_FAILURE(openWith({}));
  std::uint8_t untouched = 0x5A;
  double speed2 = 0.0;
  SimLinkResult result = SimLinkResult::NotOpen;
  ASSERT_TRUE(SimLink::queueRead(0x2400, 0, &untouched, result));
  EXPECT_EQ(SimLinkInspect::queuedBytes(), 16u);
  // A real read behind the empty one shows that both sides step over a bare 16-byte header
  // correctly. A wrong step would lose this value.
  ASSERT_TRUE(SimLink::queueRead(0x2500, 8, &speed2, result));
  ASSERT_TRUE(SimLink::process(result)) << name(result);
  EXPECT_EQ(untouched, 0x5A);
  EXPECT_EQ(speed2, Speed2);
  EXPECT_EQ(reportField(server_->linesOf("read", 2).at(0), "size"), "0");
}

TEST_F(OpenLink, ARefusedExchangeDeliversNothingAndEmptiesTheQueue) {
  for (const char* answer : {"0", "2"}) {
    SCOPED_TRACE(std::string("answer ") + answer);
    // The fault starts after the handshake. With it active from the start, the open itself would
    // be refused and process() never reached.
    ASSERT_NO_FATAL_FAILURE(openWith({"--faults-after", "1", "--answer", answer}));
    double speed = -1.0;
    SimLinkResult result = SimLinkResult::Ok;
    ASSERT_TRUE(SimLink::queueRead(0x2400, 8, &speed, result));
    EXPECT_FALSE(SimLink::process(result));
    EXPECT_EQ(result, SimLinkResult::RequestRefused) << name(result);
    EXPECT_EQ(speed, -1.0);  // served by the stand-in, yet not delivered
    // Just answer 1 counts as success: 2, though not zero, is refused like 0.
    EXPECT_EQ(server_->linesOf("answer", 2).at(0), std::string("answer 2 ") + answer);
    EXPECT_TRUE(SimLinkInspect::isOpen());
    EXPECT_EQ(SimLinkInspect::queuedBytes(), 0u);
    EXPECT_FALSE(SimLink::process(result));
    EXPECT_EQ(result, SimLinkResult::NothingQueued);
    // The next round opens a link again, which would fail with AlreadyOpen while this one is still
    // open.
    TearDown();
  }
}

TEST_F(OpenLink, AForeignTypeWordStopsTheDeliveryAndIsCleared) {
  // The second record's type word is replaced with 7 in the exchange after the handshake, between
  // two intact reads.
  ASSERT_NO_FATAL_FAILURE(openWith({"--faults-after", "1", "--corrupt", "2:7"}));
  double first = -1.0;
  double second = -1.0;
  std::uint32_t third = 0xCCCCCCCC;
  SimLinkResult result = SimLinkResult::NotOpen;
  ASSERT_TRUE(SimLink::queueRead(0x2400, 8, &first, result));
  ASSERT_TRUE(SimLink::queueRead(0x2500, 8, &second, result));
  ASSERT_TRUE(SimLink::queueRead(0x3304, 4, &third, result));
  // Delivery stops at the foreign word, yet the exchange as a whole still counts as successful. A
  // caller sees it just from the buffers that stay unchanged.
  ASSERT_TRUE(SimLink::process(result)) << name(result);
  EXPECT_EQ(result, SimLinkResult::Ok);
  EXPECT_EQ(server_->linesOf("corrupt", 2).size(), 1u);
  EXPECT_EQ(first, Speed1);
  EXPECT_EQ(second, -1.0);
  EXPECT_EQ(third, 0xCCCCCCCCu);
  // The first record takes 16 + 8 bytes, so the second starts at byte 24.
  EXPECT_EQ(blockWord(blockName(1), 24), 0u);  // the second record's type word
}

TEST_F(OpenLink, AServerThatWentAwayFailsTheExchangeAndLeavesTheLinkOpen) {
  ASSERT_NO_FATAL_FAILURE(openWith({"--exit-after", "1"}));
  // Waits until the process is really gone. Otherwise the request could still reach a window that
  // is about to close.
  ASSERT_TRUE(server_->waitForExit(10000));
  double speed = -1.0;
  SimLinkResult result = SimLinkResult::Ok;
  ASSERT_TRUE(SimLink::queueRead(0x2400, 8, &speed, result));
  EXPECT_FALSE(SimLink::process(result));
  // Read right after process(), before the checks below make calls that could replace the code.
  const DWORD lastError = GetLastError();
  // The server's window is gone: every attempt fails at once on the stale handle.
  EXPECT_EQ(result, SimLinkResult::SendFailed) << name(result);
  EXPECT_EQ(lastError, static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_EQ(speed, -1.0);
  EXPECT_TRUE(SimLinkInspect::isOpen());
  EXPECT_EQ(SimLinkInspect::queuedBytes(), 0u);
}

TEST_F(OpenLink, AMessageNoWindowTakesGetsNineAttemptsEachFollowedByASleep) {
  struct Case {
    DWORD lastError;
    SimLinkResult expected;
  };
  const Case cases[] = {
      {0, SimLinkResult::NoReply},  // a time-out that leaves no error code, as older Windows does
      {ERROR_TIMEOUT, SimLinkResult::SendFailed},
      {ERROR_INVALID_WINDOW_HANDLE, SimLinkResult::SendFailed},
  };
  ASSERT_NO_FATAL_FAILURE(openWith({}));
  for (const Case& c : cases) {
    SCOPED_TRACE("last error " + std::to_string(c.lastError));
    double speed = -1.0;
    SimLinkResult result = SimLinkResult::Ok;
    ASSERT_TRUE(SimLink::queueRead(0x2400, 8, &speed, result));
    const Clock::time_point started = Clock::now();
    std::vector<DWORD> sleeps;
    {
      // The inner block limits both replacements to this one call, so the checks and the next
      // queueRead run with the real functions again.
      FailingSend send(c.lastError);
      SleepLog log;
      ASSERT_TRUE(send.installed() && log.installed());
      EXPECT_FALSE(SimLink::process(result));
      sleeps = log.sleeps();
    }
    const long long elapsed = millisecondsSince(started);
    EXPECT_EQ(result, c.expected) << name(result);
    // Read through the class because the instance is already gone. The count is reset by the next
    // instance, not by the end of this one.
    EXPECT_EQ(FailingSend::attempts, 9);
    // Nine sleeps for nine attempts means that the last failure is followed by a sleep too, not
    // just the gaps between attempts.
    EXPECT_EQ(sleeps, sleepsOf(9, 100));
    EXPECT_GE(elapsed, 9 * 95);
    EXPECT_LT(elapsed, 9 * 100 + 2000);
    EXPECT_EQ(speed, -1.0);
    EXPECT_TRUE(SimLinkInspect::isOpen());
    EXPECT_EQ(SimLinkInspect::queuedBytes(), 0u);
  }
  EXPECT_EQ(server_->exchanges(), 1) << "only the handshake reached the server";
}

TEST_F(OpenLink, AServerThatNeverAnswersGetsNineAttempts) {
  ASSERT_NO_FATAL_FAILURE(openWith({"--faults-after", "1", "--hold", "forever"}));
  double speed = -1.0;
  SimLinkResult result = SimLinkResult::Ok;
  ASSERT_TRUE(SimLink::queueRead(0x2400, 8, &speed, result));
  const Clock::time_point started = Clock::now();
  EXPECT_FALSE(SimLink::process(result));
  const DWORD lastError = GetLastError();
  const long long elapsed = millisecondsSince(started);
  // Every attempt timed out, which the system reports as an error code of its own.
  EXPECT_EQ(result, SimLinkResult::SendFailed) << name(result);
  EXPECT_EQ(lastError, static_cast<DWORD>(ERROR_TIMEOUT));
  std::printf("never answered: %s after %lld ms, last error %lu\n", name(result), elapsed, lastError);
  // Nine attempts of 2000 ms each, and the stand-in saw every one of them.
  EXPECT_GE(elapsed, 9 * 2000 - 200);
  EXPECT_LT(elapsed, 60000);
  // One for the handshake and nine for the attempts. Each attempt sends the message anew and does
  // not go on waiting for the first.
  EXPECT_EQ(server_->exchanges(), 1 + 9);
  EXPECT_EQ(speed, -1.0);
  EXPECT_TRUE(SimLinkInspect::isOpen());
  EXPECT_EQ(SimLinkInspect::queuedBytes(), 0u);
}

TEST_F(OpenLink, AbandonAtExitDeletesTheAtomOnceEvenWhileAnExchangeIsStuck) {
  ASSERT_NO_FATAL_FAILURE(openWith({"--faults-after", "1", "--hold", "forever"}));
  const std::string name = blockName(SimLinkInspect::openCounter());
  double speed = -1.0;
  SimLinkResult result = SimLinkResult::Ok;
  ASSERT_TRUE(SimLink::queueRead(0x2400, 8, &speed, result));
  bool exchanged = true;
  // The thread writes exchanged and result, so neither is read until the join below.
  std::thread stuck([&] { exchanged = SimLink::process(result); });
  // The server reports that it holds the second exchange, so the abandon below is sure to meet a
  // request already under way.
  ASSERT_TRUE(server_->waitForLine("hold 2 forever", 10000));

  SimLink::abandonAtExit();
  EXPECT_FALSE(atomExists(name));
  EXPECT_EQ(SimLinkInspect::requestAtom(), 0);
  // Another program's atom of the same text, which may well get the same number.
  const ATOM other = GlobalAddAtomA(name.c_str());
  // The text was just shown to be absent, so this new atom has a single reference. One deletion
  // too many by the link would remove it, which the check after close() would notice.
  ASSERT_NE(other, 0);

  // The stuck exchange's next attempt names no block any more: refused, nothing delivered.
  stuck.join();
  EXPECT_FALSE(exchanged);
  EXPECT_EQ(result, SimLinkResult::RequestRefused) << ::name(result);
  EXPECT_EQ(speed, -1.0);
  // Exchange 1 was the handshake and 2 the one held, so 3 is the first attempt made after the
  // abandon.
  EXPECT_EQ(server_->linesOf("refuse", 3).at(0), "refuse 3 unknown-atom");
  EXPECT_TRUE(SimLinkInspect::isOpen());

  // close() releases the rest and does not delete the atom a second time.
  SimLink::close();
  EXPECT_FALSE(SimLinkInspect::isOpen());
  EXPECT_FALSE(mappingExists(name));
  EXPECT_TRUE(atomExists(name));
  // The test added this atom itself and has to delete it: global atoms are not removed when a
  // process ends.
  GlobalDeleteAtom(other);
  SimLink::abandonAtExit();  // on a closed link: nothing

  // After an abandon an open keeps no atom: the process is about to end and nothing would
  // delete it, so the link does not open.
  EXPECT_FALSE(SimLink::open(0, result));
  EXPECT_EQ(result, SimLinkResult::AtomFailed) << ::name(result);
  // The atom is looked up under the number the failed open used, to show that it left nothing
  // behind there.
  EXPECT_FALSE(atomExists(blockName(SimLinkInspect::openCounter())));
  EXPECT_FALSE(SimLinkInspect::isOpen());
}
