/*
 * Encodes frames to bytes and takes a received stream apart into frames again, with the same item
 * bounds on both sides. A caller feeds bytes until hasFrame, calls parse to check the body and
 * fill a Frame, then next, and feeds what was left over. finishHeader judges the length before any
 * body byte is stored, which keeps a frame inside the reader's fixed buffer. Tags are collected
 * here but not compared. The first error stays set, and feed then takes nothing.
 */
#include "mirror/mirror_frame.h"

#include <algorithm>
#include <cstring>

#include "little_endian/little_endian.h"

namespace MirrorFrame {
namespace {

constexpr std::uint8_t Magic[4] = {'V', 'K', 'M', 'R'};

using LittleEndian::append16;
using LittleEndian::append32;
using LittleEndian::read16;
using LittleEndian::read32;

// bodySize must match the bytes the caller appends next, without the tag: a keepalive with counter
// 1 is 04 04 00 00 00, then 01 00 00 00.
void putHeader(std::vector<std::uint8_t>& out, Type type, std::uint32_t bodySize) {
  out.push_back(static_cast<std::uint8_t>(type));
  append32(out, bodySize);
}

// The body lengths a type allows; false for a type byte that names no frame.
bool lengthBounds(std::uint8_t type, std::uint32_t& least, std::uint32_t& most) {
  // A byte outside the enum may be cast, as its underlying type is fixed; it matches no case and
  // gives false.
  switch (static_cast<Type>(type)) {
    case Type::Hello: least = most = HelloBodySize; return true;
    case Type::Proof: least = most = ProofSize; return true;
    case Type::Update: least = UpdateHeadSize; most = MaxUpdateBodySize; return true;
    case Type::Keepalive: least = most = KeepaliveBodySize; return true;
  }
  return false;
}

bool itemFits(std::uint32_t offset, std::uint32_t size) {
  // The sum is taken in 64 bits: in 32, offset 0xFFFFFFFF with size 8 would wrap to 7 and pass.
  return size >= 1 && size <= MaxItemSize && static_cast<std::uint64_t>(offset) + size <= DataAreaSize;
}

// Needs no length: lengthBounds admits a Hello at exactly 39 bytes, so the fixed offsets stay
// inside the body.
Error parseHello(const std::uint8_t* body, Hello& hello) {
  if (std::memcmp(body, Magic, sizeof Magic) != 0) return Error::BadMagic;
  hello.version = read16(body + 4);
  if (hello.version != ProtocolVersion) return Error::BadVersion;
  const std::uint8_t role = body[6];
  if (role != static_cast<std::uint8_t>(Role::Source) && role != static_cast<std::uint8_t>(Role::Mirror)) {
    return Error::BadRole;
  }
  hello.role = static_cast<Role>(role);
  std::memcpy(hello.nonce, body + 7, NonceSize);
  return Error::None;
}

// `at` never passes length, so length - at can't wrap. On an error `update` may be partly filled.
Error parseUpdate(const std::uint8_t* body, std::uint32_t length, Update& update) {
  if (body[0] > 1) return Error::BadFlag;
  update.simulatorUp = body[0] == 1;
  update.ageMs = read16(body + 1);
  update.echo = read32(body + 3);
  update.count = body[7];
  if (update.count > MaxItems) return Error::BadItemCount;
  std::uint32_t at = UpdateHeadSize;
  for (std::uint32_t i = 0; i < update.count; ++i) {
    if (length - at < ItemHeaderSize) return Error::BadItemCount;
    Item& item = update.items[i];
    item.offset = read32(body + at);
    item.size = read16(body + at + 4);
    at += ItemHeaderSize;
    if (!itemFits(item.offset, item.size)) return Error::BadItem;
    if (length - at < item.size) return Error::BadItemCount;
    std::memcpy(item.bytes, body + at, item.size);
    at += item.size;
  }
  // Left-over bytes are an error too: one 8-byte item needs 8 + 6 + 8 = 22, so a body of 23 is
  // refused.
  return at == length ? Error::None : Error::BadItemCount;
}

}  // namespace

const char* errorName(Error error) {
  switch (error) {
    case Error::None: return "none";
    case Error::UnknownType: return "unknown-type";
    case Error::BadLength: return "bad-length";
    case Error::BadMagic: return "bad-magic";
    case Error::BadVersion: return "bad-version";
    case Error::BadRole: return "bad-role";
    case Error::BadItem: return "bad-item";
    case Error::BadItemCount: return "bad-item-count";
    case Error::BadFlag: return "bad-flag";
  }
  return "unknown";
}

// Stops at a frame's end, so expectTags can still change how the bytes after it are read.
std::size_t Reader::feed(const std::uint8_t* data, std::size_t size) {
  std::size_t used = 0;
  while (used < size && !complete_ && error_ == Error::None) {
    // The first goal is the header, the next the whole frame: a tagged keepalive ends at 5 + 4 +
    // 16 = 25.
    const std::uint32_t want = have_ < HeaderSize ? HeaderSize : HeaderSize + bodyLength_ + tagSize_;
    const std::size_t take = std::min<std::size_t>(want - have_, size - used);
    std::memcpy(bytes_ + have_, data + used, take);
    have_ += static_cast<std::uint32_t>(take);
    used += take;
    if (have_ == HeaderSize && !finishHeader()) break;
    if (have_ == HeaderSize + bodyLength_ + tagSize_) complete_ = true;
  }
  // A frame with an empty body and no tag completes with its header, even when no more bytes
  // follow.
  return used;
}

bool Reader::finishHeader() {
  std::uint32_t least = 0;
  std::uint32_t most = 0;
  if (!lengthBounds(bytes_[0], least, most)) {
    error_ = Error::UnknownType;
    return false;
  }
  bodyLength_ = read32(bytes_ + 1);
  if (bodyLength_ < least || bodyLength_ > most) {
    error_ = Error::BadLength;
    return false;
  }
  return true;
}

Error Reader::parse(Frame& frame) {
  // None may also mean that the frame is not complete yet, with `frame` untouched; ask hasFrame
  // first.
  if (!complete_) return error_;
  const std::uint8_t* body = bytes_ + HeaderSize;
  frame.type = static_cast<Type>(bytes_[0]);
  Error error = Error::None;
  switch (frame.type) {
    case Type::Hello: error = parseHello(body, frame.hello); break;
    case Type::Proof: std::memcpy(frame.proof, body, ProofSize); break;
    case Type::Update: error = parseUpdate(body, bodyLength_, frame.update); break;
    case Type::Keepalive: frame.keepalive = read32(body); break;
  }
  if (error != Error::None) {
    error_ = error;
    complete_ = false;
  }
  return error;
}

// Keeps tagSize_ and error_: tags go on for the frames after, and an error is never cleared. Use
// raw() and tag() before this.
void Reader::next() {
  complete_ = false;
  have_ = 0;
  bodyLength_ = 0;
}

void encodeHello(const Hello& hello, std::vector<std::uint8_t>& out) {
  putHeader(out, Type::Hello, HelloBodySize);
  out.insert(out.end(), Magic, Magic + sizeof Magic);
  append16(out, hello.version);
  out.push_back(static_cast<std::uint8_t>(hello.role));
  out.insert(out.end(), hello.nonce, hello.nonce + NonceSize);
}

void encodeProof(const std::uint8_t (&proof)[ProofSize], std::vector<std::uint8_t>& out) {
  putHeader(out, Type::Proof, ProofSize);
  out.insert(out.end(), proof, proof + ProofSize);
}

bool encodeUpdate(const Update& update, std::vector<std::uint8_t>& out) {
  // The items are checked and measured before the first append, so a refusal leaves `out` as it
  // was and the header gets the final length.
  if (update.count > MaxItems) return false;
  std::uint32_t bodySize = UpdateHeadSize;
  for (std::uint32_t i = 0; i < update.count; ++i) {
    if (!itemFits(update.items[i].offset, update.items[i].size)) return false;
    bodySize += ItemHeaderSize + update.items[i].size;
  }
  putHeader(out, Type::Update, bodySize);
  out.push_back(update.simulatorUp ? 1 : 0);
  append16(out, update.ageMs);
  append32(out, update.echo);
  out.push_back(static_cast<std::uint8_t>(update.count));
  for (std::uint32_t i = 0; i < update.count; ++i) {
    const Item& item = update.items[i];
    append32(out, item.offset);
    append16(out, item.size);
    out.insert(out.end(), item.bytes, item.bytes + item.size);
  }
  return true;
}

void encodeKeepalive(std::uint32_t counter, std::vector<std::uint8_t>& out) {
  putHeader(out, Type::Keepalive, KeepaliveBodySize);
  append32(out, counter);
}

}  // namespace MirrorFrame
