// PNG files written in memory with libpng, for the programs that make images rather than show
// them: the art generator (the dial's images) and the tests (PNG files of every colour type, bit
// depth and interlacing libpng writes, for the decoder). The gauge itself only decodes.
// No varying chunk (time stamp, text) is written, so equal descriptions always give equal bytes.
// Builds without Windows, next to the decoder.
#pragma once

#include <cstdint>
#include <vector>

// libpng's colour type numbers.
constexpr int PngGrey = 0;
constexpr int PngRgb = 2;
constexpr int PngPalette = 3;
constexpr int PngGreyAlpha = 4;
constexpr int PngRgba = 6;

struct PngImage {
  int width = 0;
  int height = 0;
  int colourType = PngRgba;
  int bitDepth = 8;
  bool interlaced = false;
  // The image's rows exactly as the file stores them before compression: packed samples,
  // 16-bit samples big-endian, no filter byte.
  std::vector<std::uint8_t> rows;
  std::vector<std::uint8_t> palette;       // r, g, b per entry
  std::vector<std::uint8_t> paletteAlpha;  // tRNS for palette images
  bool transparentColour = false;          // tRNS for grey and RGB images
  std::uint16_t transparentRed = 0;        // also the grey value
  std::uint16_t transparentGreen = 0;
  std::uint16_t transparentBlue = 0;
  // zlib's level, 0 to 9; below 0 leaves libpng's default.
  int compressionLevel = -1;
};

// The whole file. Empty when the rows do not fit the header fields or libpng refuses the
// description (an unknown colour type, a bit depth the colour type does not allow).
std::vector<std::uint8_t> encodePng(const PngImage& image);
