// The mirror's wire format: frames a source and its mirrors exchange over TCP.
//
// A frame is a 5-byte header (a type byte, then the body's length as a little-endian 32-bit
// word) and the body. The reader checks the type and the length against that type's bounds as
// soon as the header is in, before it takes any of the body, and validates the whole body before
// handing the frame on; the first bad frame ends the stream (the caller closes the connection).
// Every size is bounded by the constants below, so the reader works in fixed storage and never
// allocates from what the peer says.
//
// Also here, because both ends need them and they are OS-free: the message each side's HMAC
// covers, a constant-time compare, and the key file's text rules. The HMAC itself comes from the
// platform's cryptography API (mirror_auth). Needs no operating system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace MirrorFrame {

constexpr std::uint32_t HeaderSize = 5;
constexpr std::uint32_t NonceSize = 32;
constexpr std::uint32_t MacSize = 32;  // HMAC-SHA256
constexpr std::uint32_t MaxItems = 32;
constexpr std::uint32_t MaxItemSize = 64;
// Items address the server's data area, which is 64 KiB.
constexpr std::uint32_t DataAreaSize = 0x10000;
constexpr std::uint32_t ProtocolVersion = 1;

enum class Type : std::uint8_t { Hello = 1, Proof = 2, Update = 3, Keepalive = 4 };
enum class Role : std::uint8_t { Source = 1, Mirror = 2 };

// Hello body: "VKMR", protocol version (16-bit), role byte, nonce.
constexpr std::uint32_t HelloBodySize = 4 + 2 + 1 + NonceSize;
// Update body: simulator-up byte, item count byte, then per item offset (32-bit), size (16-bit)
// and the bytes.
constexpr std::uint32_t ItemHeaderSize = 6;
constexpr std::uint32_t MaxUpdateBodySize = 2 + MaxItems * (ItemHeaderSize + MaxItemSize);
// The hard cap on any body, whatever its type.
constexpr std::uint32_t MaxBodySize = MaxUpdateBodySize;

struct Hello {
  std::uint16_t version = 0;
  Role role = Role::Source;
  std::uint8_t nonce[NonceSize] = {};
};

struct Item {
  std::uint32_t offset = 0;
  std::uint16_t size = 0;  // 1 .. MaxItemSize
  std::uint8_t bytes[MaxItemSize] = {};
};

struct Update {
  bool simulatorUp = false;
  std::uint32_t count = 0;
  Item items[MaxItems];
};

struct Frame {
  Type type = Type::Keepalive;
  Hello hello;                // Type::Hello
  std::uint8_t mac[MacSize];  // Type::Proof
  Update update;              // Type::Update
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
  BadFlag,       // a simulator-up byte other than 0 or 1
};

// Short name for log lines ("bad-length").
const char* errorName(Error error);

// Takes a byte stream and yields whole, validated frames.
class Reader {
 public:
  // Takes bytes from `data` until a frame is complete, an error is found or `size` bytes are
  // used; returns how many were used. Call again with the rest after taking the frame.
  std::size_t feed(const std::uint8_t* data, std::size_t size);
  bool hasFrame() const { return complete_; }
  const Frame& frame() const { return frame_; }
  // Drops the frame taken, so that feed goes on with the next.
  void next();
  // Set on the first bad frame; the reader takes nothing after it.
  Error error() const { return error_; }

 private:
  bool finishHeader();
  void finishBody();

  std::uint8_t header_[HeaderSize] = {};
  std::uint32_t headerHave_ = 0;
  std::uint32_t bodyLength_ = 0;
  std::uint32_t bodyHave_ = 0;
  std::uint8_t body_[MaxBodySize] = {};
  bool complete_ = false;
  Error error_ = Error::None;
  Frame frame_;
};

// Appends one encoded frame to `out`. Items outside the bounds are a caller's mistake; encodeUpdate
// returns false for them and appends nothing.
void encodeHello(const Hello& hello, std::vector<std::uint8_t>& out);
void encodeProof(const std::uint8_t (&mac)[MacSize], std::vector<std::uint8_t>& out);
bool encodeUpdate(const Update& update, std::vector<std::uint8_t>& out);
void encodeKeepalive(std::vector<std::uint8_t>& out);

// The message a side's HMAC covers: a label naming the proving side, then the source's and the
// mirror's nonces. Each side proves with its own label, so a proof can't be reflected back.
std::vector<std::uint8_t> proofMessage(Role prover, const std::uint8_t (&sourceNonce)[NonceSize],
                                       const std::uint8_t (&mirrorNonce)[NonceSize]);

// Compares in time that does not depend on where the bytes differ.
bool equalConstantTime(const std::uint8_t* a, const std::uint8_t* b, std::size_t size);

// The key file: its bytes are the key, with trailing line ends and blanks dropped (an editor's
// final newline is not part of the key). At least MinKeySize and at most MaxKeyFileSize bytes.
constexpr std::size_t MinKeySize = 16;
constexpr std::size_t MaxKeyFileSize = 4096;
bool keyFromFileText(const std::string& text, std::vector<std::uint8_t>& key, std::string& error);

}  // namespace MirrorFrame
