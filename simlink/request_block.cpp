/*
 * Builds request blocks and hands out their answers. appendRead and appendWrite test the queue
 * limit, write a record at the caller's position, note it in the caller's list and advance the
 * position; writeEndMarker then closes the block. After the exchange, deliverAnswers walks that
 * list against the block. No state is kept here, so the block, position and list passed in must
 * belong together.
 */
#include "simlink/request_block.h"

#include <cassert>
#include <cstring>

namespace RequestBlock {
namespace {

// Works byte by byte because records are not padded: two 4-byte reads (20 bytes each) and a 2-byte
// write (14) put the end marker at 54, which is not 4-byte aligned.
void putWord(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
  at[2] = static_cast<std::uint8_t>(value >> 16);
  at[3] = static_cast<std::uint8_t>(value >> 24);
}

std::uint32_t getWord(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

void remember(QueuedRequestList& list, RecordType type, std::uint32_t position,
              std::uint32_t size, void* destination) {
  // The queue limit bounds the number of records; MaxQueuedRequests is that bound.
  assert(list.count < MaxQueuedRequests);
  list.items[list.count++] = QueuedRequest{type, position, size, destination};
}

}  // namespace

bool fitsQueueLimit(std::uint32_t queued, std::uint32_t size) {
  // In 32 bits a size of 0xFFFFFFF0 plus 16 would wrap to 0 and pass. From an empty block the
  // largest size accepted is 32496.
  return static_cast<std::uint64_t>(queued) + size + LimitHeaderSize <= QueueLimit;
}

std::uint32_t destinationField(const void* destination) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(destination));
}

bool appendRead(std::uint8_t* block, std::uint32_t& position, QueuedRequestList& list,
                std::uint32_t offset, std::uint32_t size, void* destination) {
  if (!fitsQueueLimit(position, size)) return false;
  std::uint8_t* record = block + position;
  putWord(record, static_cast<std::uint32_t>(RecordType::Read));
  putWord(record + 4, offset);
  putWord(record + 8, size);
  putWord(record + 12, destinationField(destination));
  // The block is reused, so this space may hold an older answer; without the clearing, a record
  // left unfilled would deliver those old bytes.
  std::memset(record + ReadHeaderSize, 0, size);
  remember(list, RecordType::Read, position, size, destination);
  position += ReadHeaderSize + size;
  return true;
}

bool appendWrite(std::uint8_t* block, std::uint32_t& position, QueuedRequestList& list,
                 std::uint32_t offset, std::uint32_t size, const void* data) {
  if (!fitsQueueLimit(position, size)) return false;
  std::uint8_t* record = block + position;
  putWord(record, static_cast<std::uint32_t>(RecordType::Write));
  putWord(record + 4, offset);
  putWord(record + 8, size);
  if (size != 0) std::memcpy(record + WriteHeaderSize, data, size);
  remember(list, RecordType::Write, position, size, nullptr);
  position += WriteHeaderSize + size;
  return true;
}

void writeEndMarker(std::uint8_t* block, std::uint32_t position) {
  putWord(block + position, static_cast<std::uint32_t>(RecordType::End));
}

std::uint32_t deliverAnswers(std::uint8_t* block, const QueuedRequestList& list) {
  std::uint32_t intact = 0;
  // If the second of three reads comes back with type 0, the first is delivered, the other two
  // destinations stay untouched and the result is 1.
  for (std::uint32_t i = 0; i < list.count; ++i) {
    const QueuedRequest& request = list.items[i];
    std::uint8_t* record = block + request.position;
    const std::uint32_t type = getWord(record);
    if (type == static_cast<std::uint32_t>(RecordType::End)) break;
    if (type != static_cast<std::uint32_t>(request.type)) {
      putWord(record, static_cast<std::uint32_t>(RecordType::End));
      break;
    }
    if (request.type == RecordType::Read && request.destination != nullptr && request.size != 0) {
      std::memcpy(request.destination, record + ReadHeaderSize, request.size);
    }
    ++intact;
  }
  return intact;
}

}  // namespace RequestBlock
