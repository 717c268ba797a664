// PNG files made in memory for tests: shorthands over the writer the art generator uses
// (display/png_encode.h), and raw chunk assembly with correct CRCs for data that libpng would
// never write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "display/png_encode.h"

// A plain image description: the given header fields and rows, no palette or transparency.
PngImage testPngImage(int width, int height, int colourType, int bitDepth, std::vector<std::uint8_t> rows);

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
