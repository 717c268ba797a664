// The five dial images, PNG files from dial/art built into the program as byte arrays when it
// is compiled (see art.cmake), so no image file is read at run time.
#pragma once

#include <cstddef>
#include <cstdint>

struct EmbeddedImage {
  const std::uint8_t* bytes;
  std::size_t size;
};

extern const EmbeddedImage FaceImage;    // 90 x 90, dial background
extern const EmbeddedImage BladesImage;  // 90 x 90, the four-bladed cross
extern const EmbeddedImage BezelImage;   // 90 x 90, the rim drawn over the blades
extern const EmbeddedImage LampImage;    // 30 x 30, the red warning lamp
extern const EmbeddedImage GlowImage;    // 30 x 30, the lamp's red halo
