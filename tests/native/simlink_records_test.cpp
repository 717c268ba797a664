/*
 * Checks the client side of a shared request block: records are appended as packed words and
 * bytes, the server's answers are put in place, and the results are copied to the caller's
 * variables. Block keeps together the bytes, the write position and the private list of queued
 * records, which the append calls advance in step. Queueing comes first, then the answers, and
 * deliverAnswers last. The list, not the block, decides where and how much to copy, since the
 * block's words can change between queueing and delivery.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "simlink/request_block.h"

using RequestBlock::QueuedRequestList;

namespace {

// Joins four bytes lowest first, so it can read a word at an odd position. The top byte is cast
// before the shift because a promoted int would overflow for values of 0x80 and up.
std::uint32_t wordAt(const std::vector<std::uint8_t>& block, std::uint32_t at) {
  return block[at] | block[at + 1] << 8 | block[at + 2] << 16 | static_cast<std::uint32_t>(block[at + 3]) << 24;
}

void putWordAt(std::vector<std::uint8_t>& block, std::uint32_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) block[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A request block as a fresh mapping would be after earlier exchanges: not zero.
struct Block {
  // The fill value lets a test tell bytes that were zeroed or written from bytes that were left
  // alone.
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(RequestBlock::BlockSize, 0xAA);
  std::uint32_t end = 0;
  QueuedRequestList* list = new QueuedRequestList{};
  ~Block() { delete list; }
  bool read(std::uint32_t offset, std::uint32_t size, void* destination) {
    return RequestBlock::appendRead(bytes.data(), end, *list, offset, size, destination);
  }
  bool write(std::uint32_t offset, std::uint32_t size, const void* data) {
    return RequestBlock::appendWrite(bytes.data(), end, *list, offset, size, data);
  }
  // Plays the server: fills the data space of the read record at `position`.
  void answer(std::uint32_t position, const void* data, std::uint32_t size) {
    // A read header is four words, type, offset, size and destination, so its data starts 16 bytes
    // in.
    std::memcpy(bytes.data() + position + 16, data, size);
  }
};

}  // namespace

TEST(RequestBlockQueueLimit, AllowsRecordsUpTo0x7F00CountingSixteenHeaderBytes) {
  struct Case { std::uint32_t queued; std::uint32_t size; bool fits; };
  // A record fits when queued + 16 + size is at most 0x7F00: 24 + 16 + (0x7F00 - 40) lands exactly
  // on it. In 32 bits, 0x7EF0 + 16 + 0xFFFFFF10 would come out as 0x7E10 and look acceptable.
  const Case cases[] = {
      {0, 0, true},
      {0, 0x7F00 - 16, true},
      {0, 0x7F00 - 15, false},
      {24, 0x7F00 - 40, true},
      {24, 0x7F00 - 39, false},
      {0x7EF0, 0, true},
      {0x7EF1, 0, false},
      // Sizes whose 32-bit sum with the header would wrap to something small.
      {0, 0xFFFFFFF0u, false},
      {0, 0xFFFFFFFFu, false},
      {16, 0xFFFFFFE0u, false},
      {0x7EF0, 0xFFFFFF10u, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RequestBlock::fitsQueueLimit(c.queued, c.size), c.fits)
        << "queued " << c.queued << " size " << c.size;
  }
}

TEST(RequestBlockRecords, AreLaidEndToEndWithoutAlignment) {
  Block block;
  std::uint8_t first[3];
  const std::uint8_t payload[2] = {0xD2, 0x07};
  // A read takes 16 + 3 = 19 bytes; the write after it has no destination word and takes 12 + 2 =
  // 14, which gives 33.
  ASSERT_TRUE(block.read(0x3304, 3, first));
  EXPECT_EQ(block.end, 19u);
  ASSERT_TRUE(block.write(0x330A, 2, payload));
  EXPECT_EQ(block.end, 33u);
  ASSERT_TRUE(block.read(0x2400, 0, nullptr));
  EXPECT_EQ(block.end, 49u);
  RequestBlock::writeEndMarker(block.bytes.data(), block.end);

  const std::vector<std::uint8_t>& b = block.bytes;
  EXPECT_EQ(wordAt(b, 0), 1u);
  EXPECT_EQ(wordAt(b, 4), 0x3304u);
  EXPECT_EQ(wordAt(b, 8), 3u);
  EXPECT_EQ(wordAt(b, 12), RequestBlock::destinationField(first));
  EXPECT_EQ(b[16], 0);  // data space zeroed over the old contents
  EXPECT_EQ(b[17], 0);
  EXPECT_EQ(b[18], 0);
  EXPECT_EQ(wordAt(b, 19), 2u);  // at an odd offset
  EXPECT_EQ(wordAt(b, 23), 0x330Au);
  EXPECT_EQ(wordAt(b, 27), 2u);
  EXPECT_EQ(b[31], 0xD2);
  EXPECT_EQ(b[32], 0x07);
  EXPECT_EQ(wordAt(b, 33), 1u);
  EXPECT_EQ(wordAt(b, 37), 0x2400u);
  EXPECT_EQ(wordAt(b, 41), 0u);
  EXPECT_EQ(wordAt(b, 45), 0u);  // null destination
  EXPECT_EQ(wordAt(b, 49), 0u);  // end marker
  EXPECT_EQ(b[53], 0xAA);        // nothing written past it

  ASSERT_EQ(block.list->count, 3u);
  EXPECT_EQ(block.list->items[1].type, RequestBlock::RecordType::Write);
  EXPECT_EQ(block.list->items[1].position, 19u);
  EXPECT_EQ(block.list->items[2].position, 33u);
}

TEST(RequestBlockRecords, DestinationFieldHoldsTheAddressLow32Bits) {
  EXPECT_EQ(RequestBlock::destinationField(nullptr), 0u);
  auto address = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x12345678u));
  EXPECT_EQ(RequestBlock::destinationField(address), 0x12345678u);
  if (sizeof(void*) > 4) {
    // All ones less 15 keeps 0xFFFFFFF0 as its low half, so the field alone cannot bring back a
    // 64-bit pointer.
    auto wide = reinterpret_cast<void*>(~static_cast<std::uintptr_t>(0) - 0xF);
    EXPECT_EQ(RequestBlock::destinationField(wide), 0xFFFFFFF0u);
  }
}

TEST(RequestBlockRecords, ARefusedRecordTouchesNothing) {
  for (bool asWrite : {false, true}) {
    Block block;
    // Long enough for the largest accepted write, so the copy stays inside this buffer.
    std::vector<std::uint8_t> data(0x7F00, 0x5C);
    ASSERT_TRUE(block.read(0x2400, 8, nullptr));
    const std::vector<std::uint8_t> before = block.bytes;
    // With 24 bytes queued, the first size is one too many, and the last makes 24 + 16 + size wrap
    // to exactly 0.
    for (std::uint32_t size : {0x7F00u - 24 - 15, 0xFFFFFFFFu, 0xFFFFFFF0u - 24}) {
      bool accepted = asWrite ? block.write(0, size, data.data()) : block.read(0, size, data.data());
      EXPECT_FALSE(accepted) << (asWrite ? "write" : "read") << " of " << size;
    }
    EXPECT_EQ(block.end, 24u);
    EXPECT_EQ(block.list->count, 1u);
    EXPECT_EQ(block.bytes, before);
    // The largest size that fits ends its record at the queue limit (reads) or 4 bytes before.
    bool accepted = asWrite ? block.write(0, 0x7F00 - 24 - 16, data.data())
                            : block.read(0, 0x7F00 - 24 - 16, data.data());
    EXPECT_TRUE(accepted);
    // Both kinds are checked as if the header took 16 bytes, but a write uses only 12, hence
    // 0x7EFC.
    EXPECT_EQ(block.end, asWrite ? 0x7EFCu : 0x7F00u);
  }
}

TEST(RequestBlockRecords, TheListHoldsEveryRecordTheLimitLetsThrough) {
  Block block;
  // Empty writes are the smallest records at 12 bytes. The last one accepted starts at 0x7EF0 =
  // 32496, so 32496 / 12 + 1 = 2709 fit, and the list must have room for them all.
  while (block.write(0x100, 0, nullptr)) {
  }
  EXPECT_EQ(block.list->count, RequestBlock::MaxQueuedRequests);
  EXPECT_LE(block.end + 4, RequestBlock::QueueLimit);
  EXPECT_TRUE(RequestBlock::fitsQueueLimit(block.end - 12, 0));
}

TEST(RequestBlockDelivery, CopiesEachReadFromItsOwnRecordUsingTheQueuedSizes) {
  Block block;
  std::uint32_t version = 0xEEEEEEEE;
  double speed[2] = {-1.0, -1.0};  // speed[1] guards against an overlong copy
  std::uint8_t untouched = 0x77;
  const std::uint8_t payload[2] = {1, 2};
  ASSERT_TRUE(block.read(0x3304, 4, &version));
  ASSERT_TRUE(block.write(0x330A, 2, payload));
  ASSERT_TRUE(block.read(0x2400, 8, &speed[0]));
  ASSERT_TRUE(block.read(0x2500, 8, nullptr));
  ASSERT_TRUE(block.read(0x2500, 0, &untouched));
  RequestBlock::writeEndMarker(block.bytes.data(), block.end);

  const std::uint32_t served = 0x19980005;
  const double rpm = 2104.25;
  block.answer(0, &served, 4);
  block.answer(34, &rpm, 8);  // records at 0, 20, 34, 58 and 82
  block.answer(58, &rpm, 8);
  // A hostile server rewrites every header word but the types, and fakes a record past the end.
  putWordAt(block.bytes, 4, 0xFFFFFFFF);
  // Copying this many bytes would run far past version; the queued size of 4 must win.
  putWordAt(block.bytes, 8, 0x7FFFFFFF);
  putWordAt(block.bytes, 12, 0xDEADBEEF);
  putWordAt(block.bytes, 42, 0x10000);
  putWordAt(block.bytes, block.end, 1);
  putWordAt(block.bytes, block.end + 8, 0xFFFF);

  // The write, the null destination and the empty read all count as walked; the made-up record at
  // the end does not.
  EXPECT_EQ(RequestBlock::deliverAnswers(block.bytes.data(), *block.list), 5u);
  EXPECT_EQ(version, 0x19980005u);
  EXPECT_EQ(speed[0], rpm);
  EXPECT_EQ(speed[1], -1.0);
  EXPECT_EQ(untouched, 0x77);
}

TEST(RequestBlockDelivery, AForeignTypeWordIsClearedAndStopsTheWalk) {
  struct Case { int corrupted; std::uint32_t foreignType; std::uint32_t intact; };
  // Three records: read, write, read. The walk stops at the corrupted one.
  const Case cases[] = {
      {1, 7, 0},
      {1, 2, 0},  // a read answered as a write
      {2, 1, 1},  // a write answered as a read
      {3, 7, 2},
      {3, 0xFFFFFFFF, 2},
  };
  for (const Case& c : cases) {
    Block block;
    double first = 0.0;
    double third = 0.0;
    const std::uint8_t payload[4] = {9, 9, 9, 9};
    ASSERT_TRUE(block.read(0x2400, 8, &first));
    ASSERT_TRUE(block.write(0x3000, 4, payload));
    ASSERT_TRUE(block.read(0x2500, 8, &third));
    const std::uint32_t positions[] = {0, 24, 40};
    const double rpm = 1.5;
    block.answer(0, &rpm, 8);
    block.answer(40, &rpm, 8);
    putWordAt(block.bytes, positions[c.corrupted - 1], c.foreignType);

    EXPECT_EQ(RequestBlock::deliverAnswers(block.bytes.data(), *block.list), c.intact) << c.corrupted;
    EXPECT_EQ(wordAt(block.bytes, positions[c.corrupted - 1]), 0u);
    // Answers are copied as the walk goes, so the first one is already delivered when a later
    // record fails.
    EXPECT_EQ(first, c.corrupted > 1 ? rpm : 0.0);
    EXPECT_EQ(third, 0.0);
  }
}

TEST(RequestBlockDelivery, AZeroTypeWordStopsTheWalk) {
  Block block;
  double first = 0.0;
  double second = 0.0;
  ASSERT_TRUE(block.read(0x2400, 8, &first));
  ASSERT_TRUE(block.read(0x2500, 8, &second));
  const double rpm = 3.0;
  block.answer(0, &rpm, 8);
  block.answer(24, &rpm, 8);
  putWordAt(block.bytes, 0, 0);
  // The second answer is complete but is not delivered, because the walk does not go on past a
  // stopped record.
  EXPECT_EQ(RequestBlock::deliverAnswers(block.bytes.data(), *block.list), 0u);
  EXPECT_EQ(first, 0.0);
  EXPECT_EQ(second, 0.0);
}
