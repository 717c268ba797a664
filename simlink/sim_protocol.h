// The simulator's inter-process protocol, written once for its three users: the link's client
// (simlink/), the server's side (simserver/: the stand-in and the mirror) and the stand-in's
// options. The server owns a top-level window of one of two classes and answers a registered
// message; the client names a page-file-backed block of BlockSize bytes by a global atom, fills
// it with records laid end to end from offset 0 (each header field a little-endian 32-bit word,
// little_endian/little_endian.h) and a 0 type word after the last, and hands the atom over. The
// two version words in the server's data area are read in the client's handshake.
//
// Only the facts of the protocol live here: the client's record writing (request_block.h) and
// the server's block checking (block_server.h) are written apart, so that a fault in one is not
// copied into the other. Needs no operating system.
#pragma once

#include <cstdint>

namespace SimProtocol {

// The server window's class, the class an older server registers instead, and the registered
// message that hands a block over.
constexpr const char* ServerClass = "UIPCMAIN";
constexpr const char* FallbackServerClass = "FS98MAIN";
constexpr const char* MessageName = "FsasmLib:IPC";
// The block's name (and its atom's): the client's process id and a counter of its opens, in
// upper-case hexadecimal.
constexpr const char* BlockNameFormat = "FsasmLib:IPC:%X:%X";

constexpr std::uint32_t BlockSize = 0x8000;
// The server's data area: the offsets that records name lie within it.
constexpr std::uint32_t DataAreaSize = 0x10000;

// A record's type word; a 0 word ends the records.
constexpr std::uint32_t EndType = 0;
constexpr std::uint32_t ReadType = 1;
constexpr std::uint32_t WriteType = 2;

// A record's header: the type word, the data area's offset and the size in bytes; a read record
// adds the client's destination field. The record's data space (to be filled, or the bytes to
// write) follows its header.
constexpr std::uint32_t TypeField = 0;
constexpr std::uint32_t OffsetField = 4;
constexpr std::uint32_t SizeField = 8;
constexpr std::uint32_t DestinationField = 12;
constexpr std::uint32_t ReadHeaderSize = 16;
constexpr std::uint32_t WriteHeaderSize = 12;

// The server's version word and the simulator's version word, read in the link's handshake;
// the client writes its own version (ClientVersion, two bytes) at ClientVersionOffset, inside them.
constexpr std::uint32_t ServerVersionOffset = 0x3304;
constexpr std::uint32_t SimulatorVersionOffset = 0x3308;
constexpr std::uint32_t ClientVersionOffset = 0x330A;
constexpr std::uint32_t VersionWordsSize = 8;  // both words, from ServerVersionOffset
constexpr std::uint16_t ClientVersion = 2002;

// The oldest server version the client accepts, and the tag every simulator's version word
// carries in its top half; the bottom half names the simulator.
constexpr std::uint32_t MinimumServerVersion = 0x19980005;
constexpr std::uint32_t SimulatorTagMask = 0xFFFF0000;
constexpr std::uint32_t SimulatorTag = 0xFADE0000;

}  // namespace SimProtocol
