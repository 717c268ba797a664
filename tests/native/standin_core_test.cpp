/*
 * Runs the server core, the speed profiles, the outage schedule and the option parser directly, as
 * plain function calls on data in memory. A block goes from blockOf through parseBlock to
 * serveBlock or serveReadOnly, which answer it from a DataArea, so parsing has to come before
 * serving. Profile text becomes points in parseProfile, and speedsAt turns a time into two engine
 * speeds. Both text parsers return false on bad input and take a string for the error message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "simserver/block_server.h"
#include "tools/standin/options.h"
#include "tools/standin/speed_profile.h"

using namespace StandIn;
using namespace IpcServer;

namespace {

void putWord(std::vector<std::uint8_t>& block, std::uint32_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) block[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A block of records given as (type, offset, size) triples, data spaces zero, then `tail`.
std::vector<std::uint8_t> blockOf(const std::vector<std::uint32_t>& triples) {
  // The block starts as zeros, so whatever follows the last record reads as a zero type word,
  // which ends the block.
  std::vector<std::uint8_t> block(BlockSize, 0);
  std::uint32_t at = 0;
  for (std::size_t i = 0; i + 2 < triples.size(); i += 3) {
    putWord(block, at, triples[i]);
    putWord(block, at + 4, triples[i + 1]);
    putWord(block, at + 8, triples[i + 2]);
    // Only reads carry the extra destination word, hence 16 against 12. The position is 32-bit and
    // can wrap for a huge size, so an oversized triple must come last.
    at += (triples[i] == 1 ? 16 : 12) + triples[i + 2];
  }
  return block;
}

}  // namespace

TEST(StandInBlock, ParsesWellFormedBlocksAndRefusesMalformedOnes) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> block;
    BlockError error;
    std::size_t records;
  };
  std::vector<std::uint8_t> noEnd = blockOf({2, 0, BlockSize - 12});
  // Leaves 8 bytes after the write, enough for a type and an offset but not for a size, whichever
  // type is then put there.
  std::vector<std::uint8_t> headerPastEnd = blockOf({2, 0, BlockSize - 8 - 12});
  putWord(headerPastEnd, BlockSize - 8, 1);
  std::vector<std::uint8_t> writeHeaderPastEnd = blockOf({2, 0, BlockSize - 8 - 12});
  putWord(writeHeaderPastEnd, BlockSize - 8, 2);
  // An offset may equal DataSize when the size is 0. DataSize - 4 with 8 bytes runs 4 over, and
  // size 0xFFFFFFF8 plus a 12-byte header would wrap to 4. The record count leaves out the one at
  // fault.
  const Case cases[] = {
      {"empty", blockOf({}), BlockError::None, 0},
      {"read, write, read", blockOf({1, 0x3304, 4, 2, 0x330A, 2, 1, 0x2400, 8}), BlockError::None, 3},
      {"up to the data area's end", blockOf({1, DataSize - 8, 8}), BlockError::None, 1},
      {"zero-size records", blockOf({1, DataSize, 0, 2, DataSize, 0}), BlockError::None, 2},
      {"unknown type", blockOf({1, 0x2400, 8, 3, 0, 0}), BlockError::UnknownType, 1},
      {"read past the end", blockOf({1, 0, BlockSize - 15}), BlockError::RecordPastEnd, 0},
      {"write past the end", blockOf({2, 0, BlockSize - 11}), BlockError::RecordPastEnd, 0},
      {"size that wraps", blockOf({2, 0, 0xFFFFFFF8u}), BlockError::RecordPastEnd, 0},
      {"read header past the end", headerPastEnd, BlockError::RecordPastEnd, 1},
      {"write header past the end", writeHeaderPastEnd, BlockError::RecordPastEnd, 1},
      {"no end marker", noEnd, BlockError::NoEndMarker, 1},
      {"outside the data area", blockOf({1, DataSize - 4, 8}), BlockError::OutsideDataArea, 0},
      {"offset that wraps", blockOf({2, 0xFFFFFFF0u, 0x20}), BlockError::OutsideDataArea, 0},
  };
  for (const Case& c : cases) {
    const ParsedBlock parsed = parseBlock(c.block.data(), BlockSize);
    EXPECT_EQ(parsed.error, c.error) << c.what << ": " << blockErrorName(parsed.error);
    EXPECT_EQ(parsed.records.size(), c.records) << c.what;
  }
}

TEST(StandInBlock, ServesInRecordOrderAndLeavesHeadersAlone) {
  std::vector<std::uint8_t> copy = blockOf({1, 0x2400, 8, 2, 0x2400, 8, 1, 0x2400, 8});
  const double written = 1234.5;
  std::memcpy(&copy[24 + 12], &written, 8);
  std::vector<std::uint8_t> live = copy;
  DataArea data;
  data.setSpeeds(2100.0, 2050.0);
  const ParsedBlock parsed = parseBlock(copy.data(), BlockSize);
  ASSERT_EQ(parsed.error, BlockError::None);
  serveBlock(parsed, copy.data(), live.data(), data);
  double first = 0.0;
  double last = 0.0;
  std::memcpy(&first, &live[16], 8);
  std::memcpy(&last, &live[44 + 16], 8);
  EXPECT_EQ(first, 2100.0);
  // 2100.0 here would mean the second read was answered from the state before the write.
  EXPECT_EQ(last, written);
  EXPECT_TRUE(std::equal(live.begin(), live.begin() + 16, copy.begin()));
  EXPECT_TRUE(std::equal(live.begin() + 24, live.begin() + 60, copy.begin() + 24));
}

TEST(StandInDataArea, KeepsItsVersionWordsAndHandsWrittenSpeedsToTheClient) {
  DataArea data;
  data.setVersionWords(0x19980005, 0xFADE0007);
  const std::uint8_t clientVersion[2] = {0xD2, 0x07};
  // 0x330A is two bytes into the simulator word, so the write is taken but must not show in the
  // words read back.
  data.write(0x330A, 2, clientVersion);
  std::uint8_t words[8];
  data.read(0x3304, 8, words);
  std::uint32_t server;
  std::uint32_t simulator;
  std::memcpy(&server, words, 4);
  std::memcpy(&simulator, words + 4, 4);
  EXPECT_EQ(server, 0x19980005u);
  EXPECT_EQ(simulator, 0xFADE0007u);

  data.setSpeeds(2100.0, 2100.0);
  const std::uint8_t oneByte = 0x40;
  data.write(0x2507, 1, &oneByte);  // any byte of engine 2's speed
  EXPECT_FALSE(data.speedHeldByClient(1));
  EXPECT_TRUE(data.speedHeldByClient(2));
  const double before = data.speed(2);
  data.setSpeeds(1800.0, 1800.0);
  EXPECT_EQ(data.speed(1), 1800.0);
  EXPECT_EQ(data.speed(2), before);
}

// The mirror's serving: reads answered, the handshake write absorbed, any other write refusing the
// whole block, and the data area never changed.
TEST(ReadOnlyServing, ServesReadsAbsorbsTheHandshakeAndRefusesOtherWrites) {
  DataArea data;
  data.setVersionWords(0x19980005, 0xFADE0001);
  data.setSpeeds(2100.0, 2110.0);
  std::vector<std::uint8_t> before(DataSize);
  data.read(0, DataSize, before.data());
  struct Case {
    const char* what;
    std::vector<std::uint8_t> block;
    ReadOnlyAnswer answer;
  };
  // The version words take 0x3304 to 0x330B. Three bytes from 0x330A reach 0x330C and two from
  // 0x3303 start one early, so each of these writes is refused for a single byte outside.
  const Case cases[] = {
      {"handshake", blockOf({1, 0x3304, 8, 2, 0x330A, 2, 1, 0x2400, 8}), ReadOnlyAnswer::Served},
      {"poll", blockOf({1, 0x2400, 8, 1, 0x2500, 8}), ReadOnlyAnswer::Served},
      {"write to a speed", blockOf({1, 0x2400, 8, 2, 0x2400, 8}), ReadOnlyAnswer::WriteRefused},
      {"write just past the version words", blockOf({2, 0x330A, 3}), ReadOnlyAnswer::WriteRefused},
      {"write just before the version words", blockOf({2, 0x3303, 2}), ReadOnlyAnswer::WriteRefused},
      {"malformed", blockOf({1, 0x2400, 8, 3, 0, 0}), ReadOnlyAnswer::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> live = c.block;
    const ParsedBlock parsed = parseBlock(c.block.data(), BlockSize);
    EXPECT_EQ(serveReadOnly(parsed, live.data(), data), c.answer);
    std::vector<std::uint8_t> after(DataSize);
    // The cases share one data area, so a change made by one would also spoil those after it.
    data.read(0, DataSize, after.data());
    EXPECT_EQ(after, before);
    if (c.answer != ReadOnlyAnswer::Served) {
      EXPECT_EQ(live, c.block) << "a refused block was touched";
    }
  }
  std::vector<std::uint8_t> live = blockOf({1, 0x3304, 8, 2, 0x330A, 2, 1, 0x2400, 8});
  serveReadOnly(parseBlock(live.data(), BlockSize), live.data(), data);
  double speed1 = 0.0;
  std::memcpy(&speed1, &live[16 + 8 + 12 + 2 + 16], 8);
  EXPECT_EQ(speed1, 2100.0);
  // The version words are answered lowest byte first: 0x05 starts 0x19980005 and 0xFA ends
  // 0xFADE0001.
  EXPECT_EQ(live[16], 0x05);
  EXPECT_EQ(live[16 + 7], 0xFA);
}

TEST(StandInDataArea, StoreRefusesARangeOutsideTheArea) {
  DataArea data;
  const std::uint8_t bytes[4] = {1, 2, 3, 4};
  EXPECT_TRUE(data.store(DataSize - 4, 4, bytes));
  EXPECT_FALSE(data.store(DataSize - 3, 4, bytes));
  EXPECT_FALSE(data.store(0xFFFFFFFEu, 4, bytes));
  std::uint8_t last[4];
  data.read(DataSize - 4, 4, last);
  // The accepted store put 4 in the last byte; one shifted by a byte and cut off would have left
  // 3.
  EXPECT_EQ(last[3], 4);
}

TEST(StandInProfile, InterpolatesHoldsAndLoops) {
  SpeedProfile profile;
  std::string error;
  ASSERT_TRUE(parseProfile("# t s1 s2\n\n2 1000 2000\n  4\t1100 1800\n", profile, error)) << error;
  struct Case { bool loop; double t; double speed1; double speed2; };
  // Before the first point and after the last, the nearest speeds hold. At t = 3, halfway from 2
  // to 4, speed 1 is 1000 + 100 / 2 = 1050. A looping time equal to the last point is not wrapped:
  // 4 mod 4 = 0 would give 1000.
  const Case cases[] = {
      {false, 0.0, 1000, 2000}, {false, 2.0, 1000, 2000}, {false, 3.0, 1050, 1900},
      {false, 4.0, 1100, 1800}, {false, 100.0, 1100, 1800},
      {true, 7.0, 1050, 1900},  // 7 mod 4 = 3
      {true, 4.0, 1100, 1800},
  };
  for (const Case& c : cases) {
    profile.loop = c.loop;
    double speed1 = 0;
    double speed2 = 0;
    speedsAt(profile, c.t, speed1, speed2);
    EXPECT_DOUBLE_EQ(speed1, c.speed1) << c.t;
    EXPECT_DOUBLE_EQ(speed2, c.speed2) << c.t;
  }
  // Covers text without points, too few or too many fields, times that go backwards or below zero,
  // and fields that are not wholly a number.
  for (const char* bad : {"", "# only a comment\n", "1 2\n", "1 2 3 4\n", "2 1 1\n1 1 1\n", "-1 1 1\n",
                          "x 1 1\n", "1x 1 1\n", "0 nan 1\n"}) {
    EXPECT_FALSE(parseProfile(bad, profile, error)) << bad;
  }
}

TEST(StandInProfile, DemoStaysNear2100WithEngineTwoDriftingEitherSide) {
  const SpeedProfile demo = demoProfile();
  double lowest = 1e9;
  double highest = -1e9;
  // Steps of 0.25 are exact in binary, so t picks up no rounding error over the 520 samples.
  for (double t = 0; t < 130; t += 0.25) {
    double speed1 = 0;
    double speed2 = 0;
    speedsAt(demo, t, speed1, speed2);
    EXPECT_NEAR(speed1, 2100.0, 5.0);
    lowest = std::min(lowest, speed2 - speed1);
    highest = std::max(highest, speed2 - speed1);
  }
  // Both directions have to be reached, so a drift to one side only would fail.
  EXPECT_LT(lowest, -30.0);
  EXPECT_GT(highest, 30.0);
  EXPECT_GT(lowest, -50.0);
  EXPECT_LT(highest, 50.0);
}

TEST(StandInProfile, OutagesFollowTheirSchedule) {
  // An interval of 0 turns outages off.
  EXPECT_TRUE(windowUpAt(1000.0, 0.0, 3.0));
  EXPECT_TRUE(windowUpAt(0.0, 10.0, 3.0));
  EXPECT_TRUE(windowUpAt(9.9, 10.0, 3.0));
  EXPECT_FALSE(windowUpAt(10.0, 10.0, 3.0));
  EXPECT_FALSE(windowUpAt(12.9, 10.0, 3.0));
  EXPECT_TRUE(windowUpAt(13.0, 10.0, 3.0));
  // A cycle is the 10 up plus the 3 down, 13 in all: 23.5 is 10.5 into the second one, so it is
  // down. Repeating every 10 would have it up again since 23.
  EXPECT_FALSE(windowUpAt(23.5, 10.0, 3.0));
}

TEST(StandInOptions, ReadsEveryOptionAndRefusesBadOnes) {
  Options options;
  std::string error;
  ASSERT_TRUE(parseOptions({"--class", "FS98MAIN", "--kind", "0x7", "--server-version", "0x19980004",
                            "--versions-after", "never", "--speed1", "2100.5", "--profile", "demo",
                            "--faults-after", "1", "--faults-for", "2", "--answer", "-2", "--hold", "forever", "--corrupt", "2:7",
                            "--corrupt", "3:0xFFFFFFFF", "--delay", "50", "--fault-speed2", "2400", "--exit-after", "4", "--log", "x.log",
                            "--outage-every", "10", "--outage-for", "2.5", "--faults-after-file", "go", "--hidden"},
                           options, error))
      << error;
  EXPECT_EQ(options.windowClass, "FS98MAIN");
  EXPECT_EQ(options.kind, 7u);
  EXPECT_EQ(options.serverVersion, 0x19980004u);
  // With no simulator version given, the kind goes into the low half of 0xFADE0000.
  EXPECT_EQ(options.effectiveSimulatorVersion(), 0xFADE0007u);
  EXPECT_TRUE(options.versionsNever);
  EXPECT_EQ(options.speed1, 2100.5);
  EXPECT_EQ(options.profile, "demo");
  EXPECT_EQ(options.faultsAfter, 1u);
  EXPECT_EQ(options.faultsFor, 2u);
  EXPECT_EQ(options.faultsAfterFile, "go");
  // One exchange is let through and the next two are faulty, counting from 1.
  EXPECT_FALSE(options.faultyExchange(1));
  EXPECT_TRUE(options.faultyExchange(2));
  EXPECT_TRUE(options.faultyExchange(3));
  EXPECT_FALSE(options.faultyExchange(4));
  EXPECT_EQ(options.answer, -2);
  EXPECT_TRUE(options.holdForever);
  ASSERT_EQ(options.corruptions.size(), 2u);
  EXPECT_EQ(options.corruptions[1].record, 3u);
  EXPECT_EQ(options.corruptions[1].value, 0xFFFFFFFFu);
  EXPECT_EQ(options.delayMs, 50u);
  // The flags tell an omitted fault speed from a given one, so no speed value has to be reserved
  // to mean unset.
  EXPECT_FALSE(options.faultSpeed1Given);
  EXPECT_TRUE(options.faultSpeed2Given);
  EXPECT_EQ(options.faultSpeed2, 2400.0);
  EXPECT_EQ(options.exitAfter, 4u);
  EXPECT_EQ(options.outageFor, 2.5);
  EXPECT_TRUE(options.hidden);

  Options simulator;
  // An explicit version replaces the derived one whole, so kind 7 does not show in it.
  ASSERT_TRUE(parseOptions({"--kind", "7", "--sim-version", "0xFADF0000"}, simulator, error));
  EXPECT_EQ(simulator.effectiveSimulatorVersion(), 0xFADF0000u);

  // Among these are a missing value, a kind above 16 bits, a version above 32 bits, a corrupt
  // record numbered 0 where numbering starts at 1, and a number with a leading space.
  const std::vector<std::vector<std::string>> bad = {
      {"--bogus"}, {"--kind"}, {"--kind", "0x10000"}, {"--kind", "-1"}, {"--server-version", "0x100000000"},
      {"--speed1", "fast"}, {"--fault-speed1", "x"}, {"--corrupt", "0:7"}, {"--corrupt", "2"}, {"--hold", "0"}, {"--exit-after", "0"}, {"--faults-for", "0"},
      {"--versions-after", "sometimes"}, {"stray"}, {"--delay", " 5"},
  };
  for (const std::vector<std::string>& args : bad) {
    Options rejected;
    EXPECT_FALSE(parseOptions(args, rejected, error)) << args[0];
    EXPECT_FALSE(error.empty());
  }
}
