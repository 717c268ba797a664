// Fuzzes the request block's delivery walk with a block that a hostile server wrote.
//
// The input describes a batch of requests and what the server does to the block:
//   byte 0         how the server's bytes apply: even, XORed over the block (zero bytes leave
//                  it as queued, so intact records are easy to keep); odd, written over it
//   bytes 1..2     number of requests (little-endian), at most MaxRequests
//   3 bytes each   a request: kind (bit 0: write, bit 1: null destination), data size
//                  (little-endian; sizes the queue limit refuses are tried and must touch nothing)
//   the rest       the server's bytes, from offset 0 of the block
//
// Each read gets its own destination inside a heap arena of exactly guard + size + guard bytes,
// everything filled with a pattern. After delivery: every guard is intact; each read the walk
// reached holds its record's data space exactly, every other destination is untouched; the
// block is as the server left it except for one foreign type word, which the walk set to 0 and
// where it stopped; the count of intact requests is right. The block itself is a heap buffer of
// exactly BlockSize bytes, so a read or write past it is AddressSanitizer's to report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "simlink/request_block.h"

namespace {

using namespace RequestBlock;

constexpr std::size_t MaxRequests = 4096;
constexpr std::size_t Guard = 32;
constexpr std::uint8_t GuardFill = 0xA5;
constexpr std::uint8_t DestinationFill = 0x5A;
constexpr std::uint8_t BlockFill = 0xC3;  // what the block holds before anything is queued

struct Destination {
  std::unique_ptr<std::uint8_t[]> arena;  // Guard + size + Guard bytes
  std::uint32_t size = 0;
  std::uint8_t* start() const { return arena.get() + Guard; }
};

std::uint32_t getWord(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

bool allBytesAre(const std::uint8_t* bytes, std::size_t size, std::uint8_t value) {
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != value) return false;
  }
  return true;
}

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const bool overwrite = (data[0] & 1) != 0;
  std::size_t requests = static_cast<std::size_t>(data[1]) | static_cast<std::size_t>(data[2]) << 8;
  if (requests > MaxRequests) requests = MaxRequests;
  if (requests > (size - 3) / 3) requests = (size - 3) / 3;
  const std::uint8_t* described = data + 3;
  const std::uint8_t* serverBytes = described + requests * 3;
  const std::size_t serverSize = size - 3 - requests * 3;

  std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[BlockSize]);
  std::memset(block.get(), BlockFill, BlockSize);
  auto list = std::make_unique<QueuedRequestList>();
  list->count = 0;
  std::vector<Destination> destinations;  // one per entry of the list, empty for writes and nulls
  const std::vector<std::uint8_t> untouched(BlockSize, BlockFill);
  const std::vector<std::uint8_t> writeData(BlockSize, 0x77);

  std::uint32_t position = 0;
  for (std::size_t i = 0; i < requests; ++i) {
    const bool isWrite = (described[i * 3] & 1) != 0;
    const bool nullDestination = (described[i * 3] & 2) != 0;
    const std::uint32_t dataSize = static_cast<std::uint32_t>(described[i * 3 + 1]) |
                                   static_cast<std::uint32_t>(described[i * 3 + 2]) << 8;
    const std::uint32_t countBefore = list->count;
    const std::uint32_t positionBefore = position;

    Destination destination;
    bool queued = false;
    if (isWrite) {
      queued = appendWrite(block.get(), position, *list, 0x1000, dataSize, writeData.data());
    } else {
      if (!nullDestination) {
        destination.size = dataSize;
        destination.arena.reset(new std::uint8_t[Guard + dataSize + Guard]);
        std::memset(destination.arena.get(), GuardFill, Guard + dataSize + Guard);
        std::memset(destination.start(), DestinationFill, dataSize);
      }
      queued = appendRead(block.get(), position, *list, 0x2400, dataSize,
                          nullDestination ? nullptr : destination.start());
    }
    require(queued == (static_cast<std::uint64_t>(positionBefore) + dataSize + 16 <= QueueLimit));
    if (!queued) {
      // A refused request leaves the block, the list and the position as they were: nothing
      // has been written from the position on.
      require(position == positionBefore && list->count == countBefore);
      require(std::memcmp(block.get() + position, untouched.data(), BlockSize - position) == 0);
      continue;
    }
    require(list->count == countBefore + 1);
    require(position == positionBefore + (isWrite ? WriteHeaderSize : ReadHeaderSize) + dataSize);
    require(position <= QueueLimit);
    const std::uint8_t* record = block.get() + positionBefore;
    require(getWord(record) == (isWrite ? 2u : 1u) && getWord(record + 4) == (isWrite ? 0x1000u : 0x2400u) &&
            getWord(record + 8) == dataSize);
    if (isWrite) {
      require(std::memcmp(record + WriteHeaderSize, writeData.data(), dataSize) == 0);
    } else {
      require(getWord(record + 12) == destinationField(nullDestination ? nullptr : destination.start()));
      require(allBytesAre(record + ReadHeaderSize, dataSize, 0));
    }
    destinations.push_back(std::move(destination));
  }
  writeEndMarker(block.get(), position);

  // The server's turn.
  const std::size_t served = serverSize < BlockSize ? serverSize : BlockSize;
  for (std::size_t i = 0; i < served; ++i) {
    block[i] = overwrite ? serverBytes[i] : static_cast<std::uint8_t>(block[i] ^ serverBytes[i]);
  }
  const std::vector<std::uint8_t> answered(block.get(), block.get() + BlockSize);

  const std::uint32_t intact = deliverAnswers(block.get(), *list);

  // What the walk must have done, from the list and the answered block alone.
  std::uint32_t expectedIntact = 0;
  std::uint32_t clearedAt = BlockSize;  // position of the foreign type word, if any
  for (std::uint32_t i = 0; i < list->count; ++i) {
    const QueuedRequest& request = list->items[i];
    const std::uint32_t type = getWord(answered.data() + request.position);
    if (type == 0) break;
    if (type != static_cast<std::uint32_t>(request.type)) {
      clearedAt = request.position;
      break;
    }
    ++expectedIntact;
  }
  require(intact == expectedIntact);

  for (std::uint32_t i = 0; i < list->count; ++i) {
    const QueuedRequest& request = list->items[i];
    const Destination& destination = destinations[i];
    if (!destination.arena) {
      require(request.destination == nullptr);
      continue;
    }
    require(request.destination == destination.start() && request.size == destination.size);
    require(allBytesAre(destination.arena.get(), Guard, GuardFill));
    require(allBytesAre(destination.start() + destination.size, Guard, GuardFill));
    if (i < expectedIntact) {
      require(std::memcmp(destination.start(), answered.data() + request.position + ReadHeaderSize,
                          destination.size) == 0);
    } else {
      require(allBytesAre(destination.start(), destination.size, DestinationFill));
    }
  }

  for (std::uint32_t at = 0; at < BlockSize; ++at) {
    const bool inClearedWord = clearedAt != BlockSize && at >= clearedAt && at < clearedAt + 4;
    require(block[at] == (inClearedWord ? 0 : answered[at]));
  }
  return 0;
}
