// The server's side of the request block, shared by the simulator stand-in and the mirror:
// checking a block that a client handed over, and serving its records against a data area.
//
// Everything in a block is untrusted. parseBlock works on a private copy (the client can still
// write the shared block while it is being served) and refuses a record that runs past the end
// of the block or outside the data area, an unknown type word, and a block without an end
// marker. Written independently of the client's record code, so that the two sides check each
// other. Needs no operating system.
#pragma once

#include <cstdint>
#include <vector>

#include "simlink/data_items.h"
#include "simlink/sim_protocol.h"

namespace SimServer {

// The protocol's names and sizes (simlink/sim_protocol.h), as the server's side uses them.
using SimProtocol::BlockSize;
using SimProtocol::MessageName;
using SimProtocol::ServerClass;
using SimProtocol::ServerVersionOffset;
using SimProtocol::SimulatorVersionOffset;
constexpr std::uint32_t DataSize = SimProtocol::DataAreaSize;

// The two version words end here; the client's version write at 0x330A lands inside them.
constexpr std::uint32_t VersionWordsEnd = ServerVersionOffset + SimProtocol::VersionWordsSize;

struct Record {
  std::uint32_t position;     // where the record starts in the block
  std::uint32_t type;         // 1 read, 2 write
  std::uint32_t offset;       // in the data area
  std::uint32_t size;
  std::uint32_t destination;  // reads: the client's field, never used here
};

enum class BlockError { None, RecordPastEnd, UnknownType, OutsideDataArea, NoEndMarker };

// Short name for report lines ("record-past-end").
const char* blockErrorName(BlockError error);

using SimProtocol::ReadType;
using SimProtocol::WriteType;

struct ParsedBlock {
  BlockError error = BlockError::None;
  std::vector<Record> records;  // the records before the error, if any
};

// Walks the records of a block copy from offset 0 up to the 0 type word.
ParsedBlock parseBlock(const std::uint8_t* block, std::uint32_t size);

// True when every write record of `parsed` lies within the version words, as the client's
// handshake write does: the only write a read-only server absorbs.
bool writesOnlyVersionWords(const ParsedBlock& parsed);

// The stand-in's data area. The two version words are the server's own: client writes over
// them are not stored (the client's version write at 0x330A lands there). A client write that
// touches a speed hands that speed to the client: the stand-in's own setSpeeds no longer
// changes it.
class DataArea {
 public:
  DataArea();
  void setVersionWords(std::uint32_t serverVersion, std::uint32_t simulatorVersion);
  void setSpeeds(double speed1, double speed2);
  double speed(int engine) const;  // engine 1 or 2
  bool speedHeldByClient(int engine) const;
  void read(std::uint32_t offset, std::uint32_t size, std::uint8_t* to) const;
  void write(std::uint32_t offset, std::uint32_t size, const std::uint8_t* from);
  // The server's own bytes (version words included), unlike a client's write. False, storing
  // nothing, for a range that does not lie within the data area.
  bool store(std::uint32_t offset, std::uint32_t size, const std::uint8_t* from);

 private:
  std::vector<std::uint8_t> bytes_;
  bool heldByClient_[2] = {false, false};
};

// Serves a parsed block: each read's data space in `live` (the shared block) gets the data
// area's bytes, each write is stored from `copy` (the block as parsed). Header words in `live`
// are not touched.
void serveBlock(const ParsedBlock& parsed, const std::uint8_t* copy, std::uint8_t* live, DataArea& data);

// How a read-only server (the mirror) answered a block.
enum class ReadOnlyAnswer { Served, Malformed, WriteRefused };

// Serves `parsed` for a server that nothing may write into: a block with an error, or with a
// write outside the version words, is refused whole; otherwise its reads get the data area's
// bytes in `live` and the handshake write is absorbed. The data area is never changed.
ReadOnlyAnswer serveReadOnly(const ParsedBlock& parsed, std::uint8_t* live, const DataArea& data);

// Overwrites the type word of `record` in `live`.
void setTypeWord(std::uint8_t* live, const Record& record, std::uint32_t value);

}  // namespace SimServer
