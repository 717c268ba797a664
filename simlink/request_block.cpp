/*
 * Builds a block of requests record by record, then walks it to hand out the answers. Both append
 * functions advance one position and extend one list, which must start together at 0 and empty.
 * The end marker goes at the final position, and the walk needs the list that was built with that
 * block.
 */
#include "simlink/request_block.h"

#include <cassert>
#include <cstring>

#include "little_endian/little_endian.h"

namespace RequestBlock {
namespace {

void remember(QueuedRequestList& list, RecordType type, std::uint32_t position,
              std::uint32_t size, void* destination) {
  // The queue limit bounds the number of records; MaxQueuedRequests is that bound.
  assert(list.count < MaxQueuedRequests);
  // The array has 2709 entries: the last possible zero-size write starts at 2708 * 12 = 32496, and
  // the next position, 32508, fails the limit test.
  list.items[list.count++] = QueuedRequest{type, position, size, destination};
}

}  // namespace

bool fitsQueueLimit(std::uint32_t queued, std::uint32_t size) {
  // Summed in 64 bits: with 100 queued, size 0xFFFFFFFF would wrap to 115 in 32 bits and pass.
  return static_cast<std::uint64_t>(queued) + size + LimitHeaderSize <= QueueLimit;
}

std::uint32_t destinationField(const void* destination) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(destination));
}

bool appendRead(std::uint8_t* block, std::uint32_t& position, QueuedRequestList& list,
                std::uint32_t offset, std::uint32_t size, void* destination) {
  if (!fitsQueueLimit(position, size)) return false;
  std::uint8_t* record = block + position;
  LittleEndian::write32(record + SimProtocol::TypeField, static_cast<std::uint32_t>(RecordType::Read));
  LittleEndian::write32(record + SimProtocol::OffsetField, offset);
  LittleEndian::write32(record + SimProtocol::SizeField, size);
  LittleEndian::write32(record + SimProtocol::DestinationField, destinationField(destination));
  // Clears bytes an earlier use of the block may have left, so they can't be delivered as an
  // answer.
  std::memset(record + ReadHeaderSize, 0, size);
  remember(list, RecordType::Read, position, size, destination);
  position += ReadHeaderSize + size;
  return true;
}

bool appendWrite(std::uint8_t* block, std::uint32_t& position, QueuedRequestList& list,
                 std::uint32_t offset, std::uint32_t size, const void* data) {
  if (!fitsQueueLimit(position, size)) return false;
  std::uint8_t* record = block + position;
  LittleEndian::write32(record + SimProtocol::TypeField, static_cast<std::uint32_t>(RecordType::Write));
  LittleEndian::write32(record + SimProtocol::OffsetField, offset);
  LittleEndian::write32(record + SimProtocol::SizeField, size);
  // memcpy needs valid pointers even for 0 bytes; the test lets data be null then.
  if (size != 0) std::memcpy(record + WriteHeaderSize, data, size);
  remember(list, RecordType::Write, position, size, nullptr);
  position += WriteHeaderSize + size;
  return true;
}

void writeEndMarker(std::uint8_t* block, std::uint32_t position) {
  // The position doesn't move, so a later append overwrites the marker.
  LittleEndian::write32(block + position, static_cast<std::uint32_t>(RecordType::End));
}

std::uint32_t deliverAnswers(std::uint8_t* block, const QueuedRequestList& list) {
  std::uint32_t intact = 0;
  for (std::uint32_t i = 0; i < list.count; ++i) {
    const QueuedRequest& request = list.items[i];
    std::uint8_t* record = block + request.position;
    const std::uint32_t type = LittleEndian::read32(record + SimProtocol::TypeField);
    // Earlier requests stay delivered and later destinations stay untouched: with three queued and
    // a 0 at the second, the result is 1.
    if (type == static_cast<std::uint32_t>(RecordType::End)) break;
    if (type != static_cast<std::uint32_t>(request.type)) {
      LittleEndian::write32(record, static_cast<std::uint32_t>(RecordType::End));
      break;
    }
    if (request.type == RecordType::Read && request.destination != nullptr && request.size != 0) {
      // The size comes from the list, so a changed size field in the block can't overrun the
      // destination.
      std::memcpy(request.destination, record + ReadHeaderSize, request.size);
    }
    ++intact;
  }
  return intact;
}

}  // namespace RequestBlock
