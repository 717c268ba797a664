// The request block as the link client writes and reads it: the records of simlink/sim_protocol.h
// laid end to end from offset 0, and a 0 word after the last record.
//
// Needs no operating system: the block is any 32768-byte buffer, so the format is unit tested
// natively and a fuzzer can play the server by writing anything into the block between
// appendRead/appendWrite and deliverAnswers. The server can write the whole block, so the
// delivery walk takes every position, size and destination from the client's own list of what
// it queued and reads nothing from the block but the type words.
#pragma once

#include <cstddef>
#include <cstdint>

#include "simlink/sim_protocol.h"

namespace RequestBlock {

using SimProtocol::BlockSize;
using SimProtocol::ReadHeaderSize;
using SimProtocol::WriteHeaderSize;
// Records must end at or before this offset, which keeps room for the end marker.
constexpr std::uint32_t QueueLimit = 0x7F00;
// The header allowance of the queue-limit test. It is 16 for write records too, although their
// header has 12 bytes: a write is refused 4 bytes before its length alone would require.
constexpr std::uint32_t LimitHeaderSize = 16;

enum class RecordType : std::uint32_t {
  End = SimProtocol::EndType,
  Read = SimProtocol::ReadType,
  Write = SimProtocol::WriteType,
};

// One request as the client queued it: the only source the delivery walk trusts.
struct QueuedRequest {
  RecordType type;
  std::uint32_t position;  // where the record starts in the block
  std::uint32_t size;      // bytes to read or written
  void* destination;       // reads: the caller's buffer, or null; writes: null
};

// The most records the queue limit lets through: write records of size 0, 12 bytes apart, as
// long as the test (position + 0 + 16 <= QueueLimit) passes.
constexpr std::uint32_t MaxQueuedRequests = (QueueLimit - LimitHeaderSize) / WriteHeaderSize + 1;

struct QueuedRequestList {
  std::uint32_t count;
  QueuedRequest items[MaxQueuedRequests];
};

// True when a record of `size` data bytes may be queued with `queued` bytes already in the
// block: queued + size + 16 <= QueueLimit, without wrap-around.
bool fitsQueueLimit(std::uint32_t queued, std::uint32_t size);

// The 32-bit destination field of a read record. The server must keep it unchanged and the
// delivery never reads it back; where addresses are wider than 32 bits it holds the low 32 bits
// of the address (the whole address on 32-bit builds), 0 for a null destination.
std::uint32_t destinationField(const void* destination);

// Appends a read record at `position` (type 1, offset, size, destination field, then `size`
// zero bytes) and adds it to `list`; `position` moves past the record. When the queue limit
// refuses the size, returns false and touches nothing.
bool appendRead(std::uint8_t* block, std::uint32_t& position, QueuedRequestList& list,
                std::uint32_t offset, std::uint32_t size, void* destination);

// Appends a write record at `position` (type 2, offset, size, then a copy of `size` bytes of
// `data`) and adds it to `list`; `position` moves past the record. When the queue limit refuses
// the size, returns false and touches nothing.
bool appendWrite(std::uint8_t* block, std::uint32_t& position, QueuedRequestList& list,
                 std::uint32_t offset, std::uint32_t size, const void* data);

// Writes the end marker, a 32-bit 0, at `position`.
void writeEndMarker(std::uint8_t* block, std::uint32_t position);

// Delivers an answered block, going through `list` in order. A 0 type word at a request's
// position stops the walk; a type word other than the one queued there is overwritten with 0
// and stops the walk. For each intact read record, `size` bytes of its data space are copied
// to its destination (nothing when the destination is null or the size 0). Returns how many
// requests were found intact.
std::uint32_t deliverAnswers(std::uint8_t* block, const QueuedRequestList& list);

}  // namespace RequestBlock
