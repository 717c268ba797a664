// The mirror's wire format: frames a source and its mirrors exchange over TCP.
//
// A frame is a 5-byte header (a type byte, then the body's length as a little-endian 32-bit
// word) and the body. Once a connection's handshake is done, each frame also carries a tag (its
// MAC) after the body, which the header's length does not count; the session (mirror_session)
// tells the reader when tags begin and checks them. The reader checks the type and the length
// against that type's bounds as soon as the header is in, before it takes any of the body, and
// the body is validated (parse) before anything in it is used; the first bad frame ends the
// stream (the caller closes the connection). Every size is bounded by the constants below, so
// the reader works in fixed storage and never allocates from what the peer says.
// Needs no operating system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "simserver/block_server.h"

namespace MirrorFrame {

constexpr std::uint32_t HeaderSize = 5;
constexpr std::uint32_t NonceSize = 32;
constexpr std::uint32_t ProofSize = 32;  // HMAC-SHA256, whole
constexpr std::uint32_t TagSize = 16;    // each frame's MAC after the handshake: HMAC-SHA256's first 128 bits
constexpr std::uint32_t MaxItems = 32;
constexpr std::uint32_t MaxItemSize = 64;
// Items address the server's data area.
constexpr std::uint32_t DataAreaSize = SimServer::DataSize;
// 1: the first release, which authenticated the handshake only. 2: every frame carries a tag.
// 3: the mirror's keepalives carry a counter, and each update echoes the latest one the source
// had taken, so the mirror can tell how old values are on its own clock, however long they spent
// on the way.
constexpr std::uint16_t ProtocolVersion = 3;

enum class Type : std::uint8_t { Hello = 1, Proof = 2, Update = 3, Keepalive = 4 };
enum class Role : std::uint8_t { Source = 1, Mirror = 2 };

// Hello body: "VKMR", protocol version (16-bit), role byte, nonce.
constexpr std::uint32_t HelloBodySize = 4 + 2 + 1 + NonceSize;
// Keepalive body: the mirror's keepalive counter (32-bit), 1 for the first keepalive of a
// connection and one more for each after it.
constexpr std::uint32_t KeepaliveBodySize = 4;
// Update body: a flags byte (bit 0: the source's simulator link is up), the values' age in ms
// (16-bit: how long ago the source's last successful exchange ended), the echo (32-bit: the
// counter of the latest keepalive the source had taken when it sent the update; 0 before the
// first), the item count byte, then per item offset (32-bit), size (16-bit) and the bytes.
constexpr std::uint32_t UpdateHeadSize = 8;
constexpr std::uint32_t ItemHeaderSize = 6;
constexpr std::uint32_t MaxUpdateBodySize = UpdateHeadSize + MaxItems * (ItemHeaderSize + MaxItemSize);
// The hard cap on any body, whatever its type.
constexpr std::uint32_t MaxBodySize = MaxUpdateBodySize;
constexpr std::uint16_t MaxAgeMs = 0xFFFF;

struct Hello {
  std::uint16_t version = 0;
  Role role = Role::Source;
  std::uint8_t nonce[NonceSize] = {};
};

// One item's bytes in an update.
struct UpdateItem {
  std::uint32_t offset = 0;
  std::uint16_t size = 0;  // 1 .. MaxItemSize
  std::uint8_t bytes[MaxItemSize] = {};
};

struct Update {
  bool simulatorUp = false;
  std::uint16_t ageMs = 0;
  std::uint32_t echo = 0;
  std::uint32_t count = 0;
  UpdateItem items[MaxItems];
};

struct Frame {
  Type type = Type::Keepalive;
  Hello hello;                    // Type::Hello
  std::uint8_t proof[ProofSize];  // Type::Proof
  Update update;                  // Type::Update
  std::uint32_t keepalive = 0;    // Type::Keepalive: its counter
};

enum class Error {
  None,
  UnknownType,   // the header's type byte names no frame
  BadLength,     // the header's length is outside what its type allows
  BadMagic,      // a Hello without the protocol's mark
  BadVersion,    // a Hello of another protocol version
  BadRole,       // a Hello with an unknown role
  BadItem,       // an item of size 0, above MaxItemSize, or outside the data area
  BadItemCount,  // more than MaxItems, or a body whose length disagrees with its items
  BadFlag,       // a flags byte other than 0 or 1
};

// Short name for log lines ("bad-length").
const char* errorName(Error error);

// Takes a byte stream and yields whole frames: header, body and (once tags begin) the tag.
class Reader {
 public:
  // From the next frame on, each body is followed by a tag of TagSize bytes.
  void expectTags() { tagSize_ = TagSize; }
  // Takes bytes from `data` until a frame is complete, an error is found or `size` bytes are
  // used; returns how many were used. Call again with the rest after taking the frame.
  std::size_t feed(const std::uint8_t* data, std::size_t size);
  bool hasFrame() const { return complete_; }
  // The frame's header and body as they arrived (what its tag covers), and its tag.
  const std::uint8_t* raw() const { return bytes_; }
  std::uint32_t rawSize() const { return HeaderSize + bodyLength_; }
  const std::uint8_t* tag() const { return bytes_ + HeaderSize + bodyLength_; }
  // Validates the body of the frame taken and fills `frame`. A Hello of another protocol
  // version gives BadVersion with that version in frame.hello.version. An error ends the stream
  // as a bad header does.
  Error parse(Frame& frame);
  // Drops the frame taken, so that feed goes on with the next.
  void next();
  // Set on the first bad frame; the reader takes nothing after it.
  Error error() const { return error_; }

 private:
  bool finishHeader();

  std::uint8_t bytes_[HeaderSize + MaxBodySize + TagSize] = {};
  std::uint32_t have_ = 0;        // bytes of the current frame taken so far
  std::uint32_t bodyLength_ = 0;  // once the header is in
  std::uint32_t tagSize_ = 0;
  bool complete_ = false;
  Error error_ = Error::None;
};

// Append one encoded frame (header and body, no tag) to `out`. Items outside the bounds are a
// caller's mistake: encodeUpdate returns false for them and appends nothing.
void encodeHello(const Hello& hello, std::vector<std::uint8_t>& out);
void encodeProof(const std::uint8_t (&proof)[ProofSize], std::vector<std::uint8_t>& out);
bool encodeUpdate(const Update& update, std::vector<std::uint8_t>& out);
void encodeKeepalive(std::uint32_t counter, std::vector<std::uint8_t>& out);

}  // namespace MirrorFrame
