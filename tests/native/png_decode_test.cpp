// The PNG decoder: every colour type and bit depth comes out as 8-bit B, G, R (and A when the
// image has alpha or a tRNS chunk), rows from the top; damaged or hostile data gives an empty
// result and never reads outside the buffer (ASan watches the reads).
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime's allocator interface (GCC ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*mallocHook)(const volatile void*, std::size_t), void (*freeHook)(const volatile void*));
#endif

#include "display/png_decode.h"
#include "tests/support/test_png.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct VariantCase {
  const char* name;
  PngImage png;
  int bytesPerPixel;
  Bytes expected;  // B, G, R(, A) per pixel
};

constexpr auto image = testPngImage;

std::vector<VariantCase> variantCases() {
  std::vector<VariantCase> cases;
  cases.push_back({"rgba 8-bit", image(2, 1, PngRgba, 8, {10, 20, 30, 40, 250, 0, 5, 255}), 4,
                   {30, 20, 10, 40, 5, 0, 250, 255}});
  cases.push_back({"rgb without alpha", image(2, 1, PngRgb, 8, {10, 20, 30, 0, 0, 0}), 3,
                   {30, 20, 10, 0, 0, 0}});
  {
    // 2-bit palette: indices 0, 1, 2, 3 in one byte; tRNS for the first two entries only.
    PngImage png = image(4, 1, PngPalette, 2, {0b00011011});
    png.palette = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 8, 7};
    png.paletteAlpha = {0, 128};
    cases.push_back({"palette 2-bit with tRNS", png, 4,
                     {0, 0, 255, 0, 0, 255, 0, 128, 255, 0, 0, 255, 7, 8, 9, 255}});
  }
  {
    PngImage png = image(2, 1, PngPalette, 8, {1, 0});
    png.palette = {1, 2, 3, 4, 5, 6};
    cases.push_back({"palette 8-bit without tRNS", png, 3, {6, 5, 4, 3, 2, 1}});
  }
  cases.push_back({"grey 1-bit", image(3, 1, PngGrey, 1, {0b10100000}), 3,
                   {255, 255, 255, 0, 0, 0, 255, 255, 255}});
  cases.push_back({"grey 4-bit", image(2, 1, PngGrey, 4, {0x5F}), 3, {85, 85, 85, 255, 255, 255}});
  {
    PngImage png = image(3, 1, PngGrey, 8, {7, 8, 200});
    png.transparentColour = true;
    png.transparentRed = 7;
    cases.push_back({"grey 8-bit with tRNS", png, 4,
                     {7, 7, 7, 0, 8, 8, 8, 255, 200, 200, 200, 255}});
  }
  cases.push_back({"grey with alpha", image(2, 1, PngGreyAlpha, 8, {50, 60, 70, 80}), 4,
                   {50, 50, 50, 60, 70, 70, 70, 80}});
  cases.push_back({"grey with alpha 16-bit", image(1, 1, PngGreyAlpha, 16, {0xAB, 0x01, 0x7F, 0x00}),
                   4, {0xAB, 0xAB, 0xAB, 0x7F}});
  cases.push_back({"rgb 16-bit", image(1, 1, PngRgb, 16, {0x12, 0x00, 0x34, 0x00, 0xFE, 0x00}), 3,
                   {0xFE, 0x34, 0x12}});
  cases.push_back({"rgba 16-bit",
                   image(1, 1, PngRgba, 16, {0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x80, 0x00}), 4,
                   {3, 2, 1, 0x80}});
  {
    PngImage png = image(2, 1, PngRgb, 8, {1, 2, 3, 4, 5, 6});
    png.transparentColour = true;
    png.transparentRed = 4;
    png.transparentGreen = 5;
    png.transparentBlue = 6;
    cases.push_back({"rgb with tRNS", png, 4, {3, 2, 1, 255, 6, 5, 4, 0}});
  }
  return cases;
}

// A 13 x 11 RGBA image with every pixel different: sizes that are not multiples of the
// interlace grid leave some passes short or empty.
PngImage distinctPixels(bool interlaced) {
  PngImage png;
  png.width = 13;
  png.height = 11;
  png.interlaced = interlaced;
  for (int y = 0; y < png.height; ++y) {
    for (int x = 0; x < png.width; ++x) {
      png.rows.insert(png.rows.end(), {static_cast<std::uint8_t>(x * 19), static_cast<std::uint8_t>(y * 23),
                                       static_cast<std::uint8_t>(x + y), static_cast<std::uint8_t>(255 - x * y)});
    }
  }
  return png;
}

Bytes validPng() { return encodePng(distinctPixels(false)); }

// The largest single allocation made while recording, seen through the sanitizer's malloc
// hook (the native build always runs under AddressSanitizer).
std::atomic<bool> recordingAllocations{false};
std::atomic<std::size_t> largestAllocation{0};

#if defined(__SANITIZE_ADDRESS__)
void noteAllocation(const volatile void*, std::size_t size) {
  if (!recordingAllocations.load()) return;
  std::size_t seen = largestAllocation.load();
  while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
  }
}
void noteFree(const volatile void*) {}
#endif

bool installAllocationHook() {
#if defined(__SANITIZE_ADDRESS__)
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(noteAllocation, noteFree) != 0;
  return installed;
#else
  return false;
#endif
}

}  // namespace

TEST(PngDecode, EachVariantDecodesTo8BitBgrWithAlphaWhereTheImageHasIt) {
  for (const VariantCase& c : variantCases()) {
    const Bytes file = encodePng(c.png);
    ASSERT_FALSE(file.empty()) << c.name;
    const DecodedImage decoded = decodePng(file.data(), file.size());
    EXPECT_EQ(decoded.width, c.png.width) << c.name;
    EXPECT_EQ(decoded.height, c.png.height) << c.name;
    EXPECT_EQ(decoded.bytesPerPixel, c.bytesPerPixel) << c.name;
    EXPECT_EQ(decoded.pixels, c.expected) << c.name;
  }
}

TEST(PngDecode, RowsRunFromTheTopAndInterlacedImagesMatchPlainOnes) {
  const Bytes plainFile = validPng();
  const Bytes interlacedFile = encodePng(distinctPixels(true));
  const DecodedImage plain = decodePng(plainFile.data(), plainFile.size());
  const DecodedImage interlaced = decodePng(interlacedFile.data(), interlacedFile.size());
  ASSERT_EQ(plain.bytesPerPixel, 4);
  ASSERT_EQ(plain.pixels.size(), 13u * 11u * 4u);
  // Pixel (x, y) = (3, 7): red 57, green 161, blue 10, alpha 234, stored B, G, R, A.
  const std::size_t at = (7 * 13 + 3) * 4;
  EXPECT_EQ((Bytes{plain.pixels[at], plain.pixels[at + 1], plain.pixels[at + 2], plain.pixels[at + 3]}),
            (Bytes{10, 161, 57, 234}));
  EXPECT_EQ(interlaced.pixels, plain.pixels);
  EXPECT_EQ(interlaced.width, 13);
  EXPECT_EQ(interlaced.height, 11);
}

TEST(PngDecode, TheSignatureDecidesWhetherDataIsPng) {
  const Bytes file = validPng();
  EXPECT_TRUE(isPngSignature(file.data(), file.size()));
  EXPECT_TRUE(isPngSignature(file.data(), 8));
  EXPECT_FALSE(isPngSignature(file.data(), 7));
  EXPECT_FALSE(isPngSignature(nullptr, 100));
  Bytes notPng = file;
  notPng[1] = 'Q';
  EXPECT_FALSE(isPngSignature(notPng.data(), notPng.size()));
  EXPECT_TRUE(decodePng(notPng.data(), notPng.size()).empty());
  EXPECT_TRUE(decodePng(file.data(), 0).empty());
  EXPECT_TRUE(decodePng(nullptr, 0).empty());
}

TEST(PngDecode, TruncatedDataGivesAnEmptyResultOrTheWholeImage) {
  const Bytes file = validPng();
  const DecodedImage whole = decodePng(file.data(), file.size());
  ASSERT_FALSE(whole.empty());
  constexpr std::size_t IendChunkSize = 12;
  for (std::size_t length = 0; length < file.size(); ++length) {
    // An exact-size copy, so ASan reports any read past the given length.
    const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length));
    const DecodedImage decoded = decodePng(cut.data(), cut.size());
    if (length < file.size() - IendChunkSize) {
      EXPECT_TRUE(decoded.empty()) << "cut to " << length << " of " << file.size();
    } else if (!decoded.empty()) {
      // Only the closing IEND chunk is missing: every pixel has been read.
      EXPECT_EQ(decoded.pixels, whole.pixels);
    }
  }
}

TEST(PngDecode, DamagedOrHostileFilesGiveAnEmptyResult) {
  const Bytes pixels4x4 = Bytes(4 * (1 + 4 * 4), 0);  // filter byte 0 and 4 RGBA pixels a row
  const auto idat = [](const Bytes& raw) { return pngChunk("IDAT", zlibCompress(raw)); };
  const Bytes iend = pngChunk("IEND", {});
  struct Case {
    const char* name;
    Bytes file;
  };
  Bytes badIhdrCrc = validPng();
  badIhdrCrc[8 + 8 + 3] ^= 0x40;  // a byte of the width; the CRC no longer matches
  Bytes badIdatCrc = validPng();
  badIdatCrc[badIdatCrc.size() - 12 - 6] ^= 0x01;  // inside the last IDAT
  const Case cases[] = {
      {"IHDR CRC mismatch", badIhdrCrc},
      {"IDAT CRC mismatch", badIdatCrc},
      {"zero width", assemblePng({pngChunk("IHDR", ihdrData(0, 4, 8, PngRgba, 0)), idat(pixels4x4), iend})},
      {"bit depth 3", assemblePng({pngChunk("IHDR", ihdrData(4, 4, 3, PngRgba, 0)), idat(pixels4x4), iend})},
      {"colour type 5", assemblePng({pngChunk("IHDR", ihdrData(4, 4, 8, 5, 0)), idat(pixels4x4), iend})},
      {"wider than any sprite",
       assemblePng({pngChunk("IHDR", ihdrData(MaxPngSide + 1, 1, 8, PngRgba, 0)), idat(pixels4x4), iend})},
      {"a billion pixels",
       assemblePng({pngChunk("IHDR", ihdrData(40000, 40000, 8, PngRgba, 0)), idat(pixels4x4), iend})},
      {"too little image data",
       assemblePng({pngChunk("IHDR", ihdrData(4, 8, 8, PngRgba, 0)), idat(pixels4x4), iend})},
      {"not zlib data",
       assemblePng({pngChunk("IHDR", ihdrData(4, 4, 8, PngRgba, 0)), pngChunk("IDAT", Bytes(40, 0x55)), iend})},
      {"unknown row filter",
       assemblePng({pngChunk("IHDR", ihdrData(4, 4, 8, PngRgba, 0)), idat(Bytes(4 * 17, 9)), iend})},
      {"palette image without palette",
       assemblePng({pngChunk("IHDR", ihdrData(4, 4, 8, PngPalette, 0)), idat(Bytes(4 * 5, 0)), iend})},
      {"no IDAT", assemblePng({pngChunk("IHDR", ihdrData(4, 4, 8, PngRgba, 0)), iend})},
      {"no IHDR", assemblePng({idat(pixels4x4), iend})},
      {"signature alone", assemblePng({})},
  };
  for (const Case& c : cases) {
    const DecodedImage decoded = decodePng(c.file.data(), c.file.size());
    EXPECT_TRUE(decoded.empty()) << c.name;
  }
  // The well-formed 4 x 4 file these were made from does decode.
  const Bytes sound = assemblePng({pngChunk("IHDR", ihdrData(4, 4, 8, PngRgba, 0)), idat(pixels4x4), iend});
  EXPECT_EQ(decodePng(sound.data(), sound.size()).pixels.size(), 64u);
}

TEST(PngDecode, RandomlyDamagedFilesNeverGiveAnInconsistentResult) {
  const Bytes file = encodePng(distinctPixels(true));
  std::uint32_t state = 12345;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (int round = 0; round < 2000; ++round) {
    Bytes damaged = file;
    const int flips = 1 + static_cast<int>(next() % 4);
    for (int i = 0; i < flips; ++i) {
      damaged[8 + next() % (damaged.size() - 8)] ^= static_cast<std::uint8_t>(1 + next() % 255);
    }
    const DecodedImage decoded = decodePng(damaged.data(), damaged.size());
    if (!decoded.empty()) {
      EXPECT_EQ(decoded.pixels.size(), static_cast<std::size_t>(decoded.width) * decoded.height *
                                           decoded.bytesPerPixel);
    }
  }
}

TEST(PngDecode, ChunksThePixelsDoNotNeedAreSkippedUnread) {
  // 3 x 1 RGB with a transparent colour; text, gamma and a private chunk around the pixels.
  const Bytes rows = {0, 1, 2, 3, 40, 50, 60, 7, 8, 9};
  const Bytes trns = {0, 40, 0, 50, 0, 60};
  const Bytes header = pngChunk("IHDR", ihdrData(3, 1, 8, PngRgb, 0));
  const Bytes plain = assemblePng({header, pngChunk("tRNS", trns), pngChunk("IDAT", zlibCompress(rows)),
                                   pngChunk("IEND", {})});
  const Bytes decorated = assemblePng(
      {header, pngChunk("gAMA", {0, 0, 0xB1, 0x8F}), pngChunk("tEXt", Bytes(300000, 'k')),
       pngChunk("tRNS", trns), pngChunk("vkAx", Bytes(64, 1)), pngChunk("IDAT", zlibCompress(rows)),
       pngChunk("iTXt", Bytes(10, 0)), pngChunk("IEND", {})});
  const DecodedImage expected = decodePng(plain.data(), plain.size());
  const DecodedImage decoded = decodePng(decorated.data(), decorated.size());
  EXPECT_EQ(decoded.pixels, (Bytes{3, 2, 1, 255, 60, 50, 40, 0, 9, 8, 7, 255}));
  EXPECT_EQ(decoded.pixels, expected.pixels);

  // A text chunk that claims nearly 2 GiB with a few bytes behind it: an empty result, and no
  // allocation anywhere near the claimed size on the way there.
  Bytes claim = pngChunk("tEXt", Bytes(20, 'x'));
  claim[0] = 0x7F;
  claim[1] = 0xFF;
  const Bytes hostile = assemblePng({header, claim, pngChunk("IDAT", zlibCompress(rows)), pngChunk("IEND", {})});
  if (!installAllocationHook()) GTEST_SKIP() << "no allocation hook without AddressSanitizer";
  largestAllocation = 0;
  recordingAllocations = true;
  const DecodedImage refused = decodePng(hostile.data(), hostile.size());
  recordingAllocations = false;
  EXPECT_TRUE(refused.empty());
  EXPECT_LT(largestAllocation.load(), std::size_t{1} << 20);
}
