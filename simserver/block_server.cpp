/*
 * Turns a block of bytes into a list of bounds-checked records, then replays that list against a
 * data area. The checks happen once, in parseBlock; DataArea::read and DataArea::write index
 * straight into the bytes and rely on them. Serving takes positions and sizes from the parsed
 * list, so header words changed in the shared block after the copy was made have no effect.
 */
#include "simserver/block_server.h"

#include <cstring>

#include "little_endian/little_endian.h"

namespace SimServer {
namespace {

using LittleEndian::read32;
using LittleEndian::write32;
constexpr std::uint32_t ReadHeader = SimProtocol::ReadHeaderSize;
constexpr std::uint32_t WriteHeader = SimProtocol::WriteHeaderSize;

// Both ranges are half-open, so ranges that merely touch do not overlap. The sums are made in 64
// bits so that an offset near the top of the 32-bit range cannot wrap.
bool overlaps(std::uint32_t offset, std::uint32_t size, std::uint32_t start, std::uint32_t length) {
  return offset < static_cast<std::uint64_t>(start) + length &&
         start < static_cast<std::uint64_t>(offset) + size;
}

}  // namespace

const char* blockErrorName(BlockError error) {
  switch (error) {
    case BlockError::None: return "none";
    case BlockError::RecordPastEnd: return "record-past-end";
    case BlockError::UnknownType: return "unknown-type";
    case BlockError::OutsideDataArea: return "outside-data-area";
    case BlockError::NoEndMarker: return "no-end-marker";
  }
  return "unknown";
}

ParsedBlock parseBlock(const std::uint8_t* block, std::uint32_t size) {
  ParsedBlock parsed;
  std::uint64_t position = 0;
  for (;;) {
    // A type word needs four bytes, so records that fill the block exactly, leaving no room for
    // the 0 word, end here.
    if (position + 4 > size) {
      parsed.error = BlockError::NoEndMarker;
      return parsed;
    }
    Record record{};
    record.position = static_cast<std::uint32_t>(position);
    record.type = read32(block + position + SimProtocol::TypeField);
    if (record.type == 0) return parsed;
    std::uint32_t header = 0;
    if (record.type == ReadType) {
      header = ReadHeader;
    } else if (record.type == WriteType) {
      header = WriteHeader;
    } else {
      parsed.error = BlockError::UnknownType;
      return parsed;
    }
    if (position + header > size) {
      parsed.error = BlockError::RecordPastEnd;
      return parsed;
    }
    record.offset = read32(block + position + SimProtocol::OffsetField);
    record.size = read32(block + position + SimProtocol::SizeField);
    if (record.type == ReadType) record.destination = read32(block + position + SimProtocol::DestinationField);
    // The 64-bit position keeps a huge size word from wrapping the sum to a small value. Passing
    // this test also bounds header + record.size by the block size, so the 32-bit addition that
    // advances position cannot overflow.
    if (position + header + record.size > size) {
      parsed.error = BlockError::RecordPastEnd;
      return parsed;
    }
    if (static_cast<std::uint64_t>(record.offset) + record.size > DataSize) {
      parsed.error = BlockError::OutsideDataArea;
      return parsed;
    }
    parsed.records.push_back(record);
    position += header + record.size;
  }
}

bool writesOnlyVersionWords(const ParsedBlock& parsed) {
  for (const Record& record : parsed.records) {
    if (record.type != WriteType) continue;
    // The handshake's two bytes at 0x330A end at 0x330C, exactly VersionWordsEnd, and pass; a
    // third byte would be refused.
    if (record.offset < ServerVersionOffset ||
        static_cast<std::uint64_t>(record.offset) + record.size > VersionWordsEnd) {
      return false;
    }
  }
  return true;
}

DataArea::DataArea() : bytes_(DataSize, 0) {}

void DataArea::setVersionWords(std::uint32_t serverVersion, std::uint32_t simulatorVersion) {
  write32(&bytes_[ServerVersionOffset], serverVersion);
  write32(&bytes_[SimulatorVersionOffset], simulatorVersion);
}

void DataArea::setSpeeds(double speed1, double speed2) {
  if (!heldByClient_[0]) std::memcpy(&bytes_[Engine1SpeedOffset], &speed1, sizeof speed1);
  if (!heldByClient_[1]) std::memcpy(&bytes_[Engine2SpeedOffset], &speed2, sizeof speed2);
}

double DataArea::speed(int engine) const {
  double value = 0.0;
  std::memcpy(&value, &bytes_[engine == 1 ? Engine1SpeedOffset : Engine2SpeedOffset], sizeof value);
  return value;
}

bool DataArea::speedHeldByClient(int engine) const { return heldByClient_[engine == 1 ? 0 : 1]; }

void DataArea::read(std::uint32_t offset, std::uint32_t size, std::uint8_t* to) const {
  // An empty range may start at DataSize itself, which parseBlock accepts; indexing bytes_ there
  // would be out of range.
  if (size != 0) std::memcpy(to, &bytes_[offset], size);
}

void DataArea::write(std::uint32_t offset, std::uint32_t size, const std::uint8_t* from) {
  for (std::uint32_t i = 0; i < size; ++i) {
    const std::uint32_t at = offset + i;
    // Skipped byte by byte, so a write that straddles the words keeps its outer parts: 16 bytes at
    // 0x3300 store 0x3300 to 0x3303 and 0x330C to 0x330F.
    if (at >= ServerVersionOffset && at < SimulatorVersionOffset + 4) continue;
    bytes_[at] = from[i];
  }
  // One touched byte of the eight is enough, and nothing here clears the flag again.
  if (overlaps(offset, size, Engine1SpeedOffset, 8)) heldByClient_[0] = true;
  if (overlaps(offset, size, Engine2SpeedOffset, 8)) heldByClient_[1] = true;
}

// Checks its own range, since its callers need not come through parseBlock, and leaves the speed
// flags alone.
bool DataArea::store(std::uint32_t offset, std::uint32_t size, const std::uint8_t* from) {
  if (static_cast<std::uint64_t>(offset) + size > DataSize) return false;
  if (size != 0) std::memcpy(&bytes_[offset], from, size);
  return true;
}

// Records run in block order, so a read placed after a write of the same bytes returns the new
// ones.
void serveBlock(const ParsedBlock& parsed, const std::uint8_t* copy, std::uint8_t* live, DataArea& data) {
  for (const Record& record : parsed.records) {
    if (record.type == ReadType) {
      data.read(record.offset, record.size, live + record.position + ReadHeader);
    } else {
      data.write(record.offset, record.size, copy + record.position + WriteHeader);
    }
  }
}

ReadOnlyAnswer serveReadOnly(const ParsedBlock& parsed, std::uint8_t* live, const DataArea& data) {
  // Both refusals come before the first copy, so a refused block's live bytes stay untouched.
  if (parsed.error != BlockError::None) return ReadOnlyAnswer::Malformed;
  if (!writesOnlyVersionWords(parsed)) return ReadOnlyAnswer::WriteRefused;
  for (const Record& record : parsed.records) {
    if (record.type == ReadType) data.read(record.offset, record.size, live + record.position + ReadHeader);
  }
  return ReadOnlyAnswer::Served;
}

void setTypeWord(std::uint8_t* live, const Record& record, std::uint32_t value) {
  write32(live + record.position + SimProtocol::TypeField, value);
}

}  // namespace SimServer
