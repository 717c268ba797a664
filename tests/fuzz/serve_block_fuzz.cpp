// The server's side of the request block, as the mirror and the stand-in run it, on a block a
// hostile client wrote (the input, zero-padded to the block's size). Checks:
//  - parsing: each record lies inside the block and the data area, one after the other from 0;
//  - the mirror's read-only serving: the data area never changes; a served block had no write
//    outside the version words and got exactly the data area's bytes in its read spaces, with
//    every other byte left as it was; a refused block is left untouched;
//  - the stand-in's serving: client writes land only where they say, never on the version words.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "simserver/block_server.h"

using namespace SimServer;

namespace {

constexpr std::uint32_t ReadHeader = 16;
constexpr std::uint32_t WriteHeader = 12;

bool inVersionWords(std::uint32_t offset, std::uint32_t size) {
  return offset >= ServerVersionOffset && static_cast<std::uint64_t>(offset) + size <= VersionWordsEnd;
}

std::vector<std::uint8_t> contents(const DataArea& data) {
  std::vector<std::uint8_t> bytes(DataSize);
  data.read(0, DataSize, bytes.data());
  return bytes;
}

DataArea patterned() {
  DataArea data;
  std::vector<std::uint8_t> pattern(DataSize);
  for (std::uint32_t i = 0; i < DataSize; ++i) pattern[i] = static_cast<std::uint8_t>(i * 31 ^ i >> 8);
  if (!data.store(0, DataSize, pattern.data())) std::abort();
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  static const DataArea mirrorData = patterned();
  static const std::vector<std::uint8_t> mirrorBefore = contents(mirrorData);

  std::vector<std::uint8_t> copy(BlockSize, 0);
  std::memcpy(copy.data(), input, std::min<std::size_t>(size, BlockSize));
  const ParsedBlock parsed = parseBlock(copy.data(), BlockSize);

  std::uint64_t next = 0;
  bool outsideWrite = false;
  for (const Record& record : parsed.records) {
    const std::uint32_t header = record.type == ReadType ? ReadHeader : WriteHeader;
    if (record.type != ReadType && record.type != WriteType) std::abort();
    if (record.position != next) std::abort();
    if (static_cast<std::uint64_t>(record.position) + header + record.size > BlockSize) std::abort();
    if (static_cast<std::uint64_t>(record.offset) + record.size > DataSize) std::abort();
    next = static_cast<std::uint64_t>(record.position) + header + record.size;
    if (record.type == WriteType && !inVersionWords(record.offset, record.size)) outsideWrite = true;
  }
  if (parsed.error == BlockError::None && (next + 4 > BlockSize || copy[next] | copy[next + 1] | copy[next + 2] | copy[next + 3])) {
    std::abort();  // a block taken whole must end in its end marker
  }

  // The mirror: the block as it must look afterwards is the copy with each read's space filled
  // from the data area, or the copy untouched when the block is refused.
  std::vector<std::uint8_t> live = copy;
  const ReadOnlyAnswer answer = serveReadOnly(parsed, live.data(), mirrorData);
  if (contents(mirrorData) != mirrorBefore) std::abort();
  const ReadOnlyAnswer expected = parsed.error != BlockError::None ? ReadOnlyAnswer::Malformed
                                  : outsideWrite                   ? ReadOnlyAnswer::WriteRefused
                                                                   : ReadOnlyAnswer::Served;
  if (answer != expected) std::abort();
  std::vector<std::uint8_t> expectedLive = copy;
  if (answer == ReadOnlyAnswer::Served) {
    for (const Record& record : parsed.records) {
      if (record.type != ReadType || record.size == 0) continue;
      std::memcpy(&expectedLive[record.position + ReadHeader], &mirrorBefore[record.offset], record.size);
    }
  }
  if (live != expectedLive) std::abort();

  // The stand-in takes writes in order, but never over its version words.
  if (parsed.error == BlockError::None) {
    static DataArea standin;
    if (!standin.store(0, DataSize, mirrorBefore.data())) std::abort();
    std::vector<std::uint8_t> expectedData = mirrorBefore;
    for (const Record& record : parsed.records) {
      if (record.type != WriteType) continue;
      for (std::uint32_t i = 0; i < record.size; ++i) {
        const std::uint32_t at = record.offset + i;
        if (at < ServerVersionOffset || at >= VersionWordsEnd) expectedData[at] = copy[record.position + WriteHeader + i];
      }
    }
    std::vector<std::uint8_t> standinLive = copy;
    serveBlock(parsed, copy.data(), standinLive.data(), standin);
    if (contents(standin) != expectedData) std::abort();
  }
  return 0;
}
