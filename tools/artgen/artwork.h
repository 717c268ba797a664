// The dial's five images, drawn from their descriptions: a dark face with a lighter rim, four
// white blades, the rim alone as a bezel, a small red lamp and its red halo. Everything is
// computed from the pixel positions alone, so every run draws the same pixels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// 8-bit RGBA with straight alpha, rows from the top; fully transparent pixels are white.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

RgbaImage drawFace();
RgbaImage drawBlades();
RgbaImage drawBezel();
RgbaImage drawLamp();
RgbaImage drawGlow();

struct Artwork {
  const char* fileName;  // in dial/art
  RgbaImage (*draw)();
};

// The five images in the order the gauge loads them.
const std::vector<Artwork>& dialArtwork();

// An image as dial/art keeps it: a PNG file, 8-bit RGBA, at zlib's highest compression level.
std::vector<std::uint8_t> artworkPng(const RgbaImage& image);
