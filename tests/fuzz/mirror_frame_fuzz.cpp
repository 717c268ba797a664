// Feeds the mirror's frame reader a byte stream a hostile peer sent, in pieces whose sizes the
// input also chooses, with or without tags after each body, and checks what the reader hands on:
// every frame it parses must encode back to the bytes it was read from, and nothing is taken
// after an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mirror/mirror_frame.h"

using namespace MirrorFrame;

namespace {

std::vector<std::uint8_t> encode(const Frame& frame) {
  std::vector<std::uint8_t> out;
  switch (frame.type) {
    case Type::Hello: encodeHello(frame.hello, out); break;
    case Type::Proof: encodeProof(frame.proof, out); break;
    case Type::Update:
      if (!encodeUpdate(frame.update, out)) std::abort();  // the reader let an item out of bounds
      break;
    case Type::Keepalive: encodeKeepalive(frame.keepalive, out); break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the piece size the stream arrives in (1 to 128 bytes) and whether
  // frames carry tags.
  const std::size_t piece = static_cast<std::size_t>(data[0] & 0x7F) + 1;
  const bool tags = (data[0] & 0x80) != 0;
  const std::uint8_t* stream = data + 1;
  const std::size_t length = size - 1;

  static Reader reader;
  reader = Reader();
  if (tags) reader.expectTags();
  std::size_t at = 0;
  std::size_t frameStart = 0;
  while (at < length && reader.error() == Error::None) {
    const std::size_t offer = piece < length - at ? piece : length - at;
    const std::size_t used = reader.feed(stream + at, offer);
    if (used > offer) std::abort();
    at += used;
    if (reader.hasFrame()) {
      const std::size_t tagSize = tags ? TagSize : 0;
      if (reader.rawSize() + tagSize != at - frameStart) std::abort();
      if (std::memcmp(reader.raw(), stream + frameStart, reader.rawSize()) != 0) std::abort();
      if (tags && std::memcmp(reader.tag(), stream + frameStart + reader.rawSize(), TagSize) != 0) std::abort();
      static Frame frame;
      if (reader.parse(frame) != Error::None) break;
      const std::vector<std::uint8_t> again = encode(frame);
      if (again.size() != reader.rawSize() || std::memcmp(again.data(), reader.raw(), again.size()) != 0) {
        std::abort();
      }
      reader.next();
      frameStart = at;
    } else if (used == 0) {
      std::abort();  // neither progress nor a frame nor an error
    }
  }
  if (reader.error() != Error::None && (reader.feed(stream, length) != 0 || reader.hasFrame())) std::abort();
  return 0;
}
