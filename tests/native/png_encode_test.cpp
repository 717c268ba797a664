// The PNG writer the art generator and the tests share: its compression level is the one asked
// for (the committed dial images depend on it; dial_art_test holds them byte for byte), and a
// description it can't write gives no file, and leaks nothing on the way (libpng leaves the
// writer by a long jump; the 64-bit run's leak checker watches).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "display/png_decode.h"
#include "display/png_encode.h"
#include "tests/support/test_png.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// 64 x 64 RGBA in broad bands: highly compressible.
PngImage bands() {
  PngImage png = testPngImage(64, 64, PngRgba, 8, {});
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      png.rows.insert(png.rows.end(), {static_cast<std::uint8_t>(x / 16 * 60), static_cast<std::uint8_t>(y / 8 * 30),
                                       200, 255});
    }
  }
  return png;
}

}  // namespace

TEST(PngEncode, WritesAtTheCompressionLevelAskedFor) {
  PngImage stored = bands();
  stored.compressionLevel = 0;
  PngImage packed = bands();
  packed.compressionLevel = 9;
  const Bytes storedFile = encodePng(stored);
  const Bytes packedFile = encodePng(packed);
  ASSERT_FALSE(storedFile.empty());
  ASSERT_FALSE(packedFile.empty());
  // Level 0 stores the 16 KiB of rows as they are; level 9 packs the bands far below that.
  EXPECT_GT(storedFile.size(), 64u * 64u * 4u);
  EXPECT_LT(packedFile.size(), 2000u);
  const DecodedImage a = decodePng(storedFile.data(), storedFile.size());
  const DecodedImage b = decodePng(packedFile.data(), packedFile.size());
  ASSERT_FALSE(a.empty());
  EXPECT_TRUE(a.pixels == b.pixels);
}

TEST(PngEncode, GivesNoFileForWhatItCannotWrite) {
  struct Case {
    const char* name;
    PngImage png;
  };
  PngImage longPalette = testPngImage(8, 1, PngPalette, 1, {0x55});
  longPalette.palette = {0, 0, 0, 255, 255, 255, 9, 9, 9};  // three colours for one bit
  const Case cases[] = {
      {"rows too short", testPngImage(2, 1, PngRgba, 8, {1, 2, 3, 4, 5, 6, 7})},
      {"rows too long", testPngImage(1, 1, PngGrey, 8, {1, 2})},
      {"zero width", testPngImage(0, 1, PngRgba, 8, {})},
      {"unknown colour type", testPngImage(1, 1, 5, 8, {1})},
      {"16-bit palette", testPngImage(1, 1, PngPalette, 16, {0, 0})},
      {"palette longer than the bit depth allows", longPalette},
  };
  for (const Case& c : cases) EXPECT_TRUE(encodePng(c.png).empty()) << c.name;
}
