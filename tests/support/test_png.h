// PNG files made in memory for tests: any colour type, bit depth and interlacing that libpng
// writes, and raw chunk assembly with correct CRCs for data that libpng would never write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// libpng's colour type numbers.
constexpr int PngGrey = 0;
constexpr int PngRgb = 2;
constexpr int PngPalette = 3;
constexpr int PngGreyAlpha = 4;
constexpr int PngRgba = 6;

struct TestPng {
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
};

// A plain image description: the given header fields and rows, no palette or transparency.
TestPng testPngImage(int width, int height, int colourType, int bitDepth, std::vector<std::uint8_t> rows);

// Writes the image with libpng; empty if libpng refuses the description.
std::vector<std::uint8_t> writeTestPng(const TestPng& png);

// An 8-bit RGBA image from 0xAARRGGBB pixels, rows from the top.
std::vector<std::uint8_t> writeRgbaPng(int width, int height,
                                       const std::vector<std::uint32_t>& argb);

// One chunk: length, type, data and the CRC over type and data.
std::vector<std::uint8_t> pngChunk(const std::string& type, const std::vector<std::uint8_t>& data);
// The 8-byte signature followed by the given chunks.
std::vector<std::uint8_t> assemblePng(const std::vector<std::vector<std::uint8_t>>& chunks);
// IHDR data for the given header fields.
std::vector<std::uint8_t> ihdrData(std::uint32_t width, std::uint32_t height, int bitDepth,
                                   int colourType, int interlace);
// zlib-compressed bytes, as an IDAT chunk carries them.
std::vector<std::uint8_t> zlibCompress(const std::vector<std::uint8_t>& bytes);
