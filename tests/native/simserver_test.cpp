// The server core: block checking and serving in record order, the data area, and the
// read-only serving the mirror does.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "simserver/block_server.h"

using namespace SimServer;

namespace {

// Stores the low byte first, one byte at a time, so the position need not be a multiple of 4.
void putWord(std::vector<std::uint8_t>& block, std::uint32_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) block[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A block of records given as (type, offset, size) triples, data spaces zero, then `tail`.
std::vector<std::uint8_t> blockOf(const std::vector<std::uint32_t>& triples) {
  // The zero fill doubles as the end marker: the word after the last record is 0 as long as the
  // block has room for it.
  std::vector<std::uint8_t> block(BlockSize, 0);
  std::uint32_t at = 0;
  for (std::size_t i = 0; i + 2 < triples.size(); i += 3) {
    putWord(block, at, triples[i]);
    putWord(block, at + 4, triples[i + 1]);
    putWord(block, at + 8, triples[i + 2]);
    // Type 1 has a 16-byte header and the rest 12, so a read of 4 moves on by 20. A size that
    // overshoots the block leaves no usable position, so such a triple has to be the last.
    at += (triples[i] == 1 ? 16 : 12) + triples[i + 2];
  }
  return block;
}

}  // namespace

TEST(ServerBlock, ParsesWellFormedBlocksAndRefusesMalformedOnes) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> block;
    BlockError error;
    std::size_t records;
  };
  // 12 + (BlockSize - 12) fills the block to its last byte and leaves no room for a zero word.
  std::vector<std::uint8_t> noEnd = blockOf({2, 0, BlockSize - 12});
  // This write ends at BlockSize - 8. The type word put there starts a record with 8 bytes left,
  // too few for either header.
  std::vector<std::uint8_t> headerPastEnd = blockOf({2, 0, BlockSize - 8 - 12});
  putWord(headerPastEnd, BlockSize - 8, 1);
  std::vector<std::uint8_t> writeHeaderPastEnd = blockOf({2, 0, BlockSize - 8 - 12});
  putWord(writeHeaderPastEnd, BlockSize - 8, 2);
  // The count is of records accepted before the error. The two oversized records overshoot by one
  // byte, as in 16 + (BlockSize - 15), and the wrapping offset 0xFFFFFFF0 + 0x20 would come out as
  // 0x10.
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

TEST(ServerBlock, ServesInRecordOrderAndLeavesHeadersAlone) {
  // Records lie at 0, 24 and 44: a read takes 16 + 8 and the write 12 + 8.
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
  // The second read sees the write that precedes it, so records cannot be reordered or grouped by
  // type.
  EXPECT_EQ(last, written);
  EXPECT_TRUE(std::equal(live.begin(), live.begin() + 16, copy.begin()));
  // Bytes 24 to 59 are the whole write record and the last read's header.
  EXPECT_TRUE(std::equal(live.begin() + 24, live.begin() + 60, copy.begin() + 24));
}

TEST(ServerDataArea, KeepsItsVersionWordsAndHandsWrittenSpeedsToTheClient) {
  DataArea data;
  data.setVersionWords(0x19980005, 0xFADE0007);
  const std::uint8_t clientVersion[2] = {0xD2, 0x07};
  // These bytes fall on the upper half of the simulator word at 0x3308; if stored, they would turn
  // 0xFADE0007 into 0x07D20007.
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
  // 0x40 is already the top byte of 2100.0, so the value stays the same, and the speed is held
  // because of the write and not because of a change.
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
    data.read(0, DataSize, after.data());
    EXPECT_EQ(after, before);
    // The speed-write case has a valid read first, so the writes need checking before an answer
    // goes into the block.
    if (c.answer != ReadOnlyAnswer::Served) {
      EXPECT_EQ(live, c.block) << "a refused block was touched";
    }
  }
  std::vector<std::uint8_t> live = blockOf({1, 0x3304, 8, 2, 0x330A, 2, 1, 0x2400, 8});
  serveReadOnly(parseBlock(live.data(), BlockSize), live.data(), data);
  double speed1 = 0.0;
  // The first read takes 24 bytes and the write 14; a 16-byte header then puts the speed at 54.
  std::memcpy(&speed1, &live[16 + 8 + 12 + 2 + 16], 8);
  EXPECT_EQ(speed1, 2100.0);
  EXPECT_EQ(live[16], 0x05);
  EXPECT_EQ(live[16 + 7], 0xFA);
}

TEST(ServerDataArea, StoreRefusesARangeOutsideTheArea) {
  DataArea data;
  const std::uint8_t bytes[4] = {1, 2, 3, 4};
  EXPECT_TRUE(data.store(DataSize - 4, 4, bytes));
  EXPECT_FALSE(data.store(DataSize - 3, 4, bytes));
  // 0xFFFFFFFE + 4 wraps to 2, which a plain 32-bit sum check would let through.
  EXPECT_FALSE(data.store(0xFFFFFFFEu, 4, bytes));
  std::uint8_t last[4];
  data.read(DataSize - 4, 4, last);
  // A store from DataSize - 3 cut off at the end would leave 3 here, so 4 shows that the refused
  // call wrote nothing.
  EXPECT_EQ(last[3], 4);
}
