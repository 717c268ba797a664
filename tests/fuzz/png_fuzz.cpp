// Fuzzes PNG decoding to pixels with hostile bytes. Each input is decoded from a heap copy of
// exactly its size, so AddressSanitizer reports any read past the data; the result must be
// either empty (every field zero) or a whole image of the layout the sprite layer expects.
//
// Mutated chunks almost never keep a valid CRC, and libpng rejects a critical chunk whose CRC
// is wrong before looking inside it. So each input is decoded a second time with the CRC of
// every complete chunk recomputed: that copy carries the mutations into the header, palette,
// transparency and image data handling.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "display/png_decode.h"

namespace {

constexpr std::size_t SignatureSize = 8;
constexpr std::size_t ChunkOverhead = 12;  // length, type and CRC words

std::uint32_t bigEndianWord(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
         static_cast<std::uint32_t>(at[2]) << 8 | static_cast<std::uint32_t>(at[3]);
}

void putBigEndianWord(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 24);
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
}

// Recomputes the CRC of every chunk that lies wholly inside the data. Returns whether any
// byte changed.
bool fixChunkCrcs(std::uint8_t* bytes, std::size_t size) {
  bool changed = false;
  std::size_t at = SignatureSize;
  while (at + ChunkOverhead <= size) {
    const std::uint32_t length = bigEndianWord(bytes + at);
    if (length > size - at - ChunkOverhead) break;
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), bytes + at + 4, static_cast<uInt>(length + 4));
    std::uint8_t* crcField = bytes + at + 8 + length;
    if (bigEndianWord(crcField) != static_cast<std::uint32_t>(crc)) {
      putBigEndianWord(crcField, static_cast<std::uint32_t>(crc));
      changed = true;
    }
    at += ChunkOverhead + length;
  }
  return changed;
}

void checkResult(const DecodedImage& image) {
  if (image.empty()) {
    if (image.width != 0 || image.height != 0 || image.bytesPerPixel != 0) std::abort();
    return;
  }
  if (image.width < 1 || image.width > MaxPngSide || image.height < 1 || image.height > MaxPngSide) {
    std::abort();
  }
  if (image.bytesPerPixel != 3 && image.bytesPerPixel != 4) std::abort();
  const std::size_t expected = static_cast<std::size_t>(image.width) *
                               static_cast<std::size_t>(image.height) *
                               static_cast<std::size_t>(image.bytesPerPixel);
  if (image.pixels.size() != expected) std::abort();
}

void decodeExactCopy(const std::uint8_t* data, std::size_t size) {
  // Exactly `size` bytes: any read past them lands in AddressSanitizer's red zone.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  checkResult(decodePng(copy.get(), size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  decodeExactCopy(data, size);
  if (!isPngSignature(data, size)) return 0;

  std::unique_ptr<std::uint8_t[]> fixed(new std::uint8_t[size]);
  std::memcpy(fixed.get(), data, size);
  if (fixChunkCrcs(fixed.get(), size)) decodeExactCopy(fixed.get(), size);
  return 0;
}
