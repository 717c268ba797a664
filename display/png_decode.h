// PNG data in memory decoded to a plain pixel buffer with libpng, the way the sprite layer
// wants it: 8 bits per channel, blue-green-red(-alpha) byte order, rows from the top down.
// Builds without Windows so it can be unit tested and fuzzed natively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct DecodedImage {
  int width = 0;
  int height = 0;
  int bytesPerPixel = 0;             // 3 (B, G, R) or 4 (B, G, R, A)
  std::vector<std::uint8_t> pixels;  // width * bytesPerPixel bytes a row, row 0 at the top

  bool empty() const { return pixels.empty(); }
  bool hasAlpha() const { return bytesPerPixel == 4; }
};

// True when at least 8 bytes are given and they are the PNG signature.
bool isPngSignature(const std::uint8_t* bytes, std::size_t size);

// Decodes a whole PNG image. A tRNS chunk becomes an alpha channel, palette and grey images
// become RGB, low bit depths are expanded and 16-bit channels stripped to 8 bits. Anything
// libpng reports as an error (a bad signature, a damaged or truncated header or image data)
// gives an empty result, as does an image wider or taller than MaxPngSide.
DecodedImage decodePng(const std::uint8_t* bytes, std::size_t size);

// The largest width and height accepted: far above any sprite, and well inside what the
// decode buffer and a Direct3D 9 texture can hold, so hostile headers cannot ask for gigabytes.
constexpr int MaxPngSide = 4096;
