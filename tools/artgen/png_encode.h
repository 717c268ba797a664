// Writes an RgbaImage as a PNG file image in memory: colour type 6, 8 bits, not interlaced,
// no time stamp or other varying chunk, so equal pixels always give equal bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/artgen/artwork.h"

std::vector<std::uint8_t> encodeRgbaPng(const RgbaImage& image);
