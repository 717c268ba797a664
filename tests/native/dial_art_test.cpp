// The dial's five images: the committed files are the generator's output and the bytes built
// into the program, they are plain 8-bit RGBA PNGs, and each shows what the dial needs of it
// (sizes, the radii where alpha is 255 or 0, colours and their ranges, the lamp's highlight,
// the glow's alpha law). The properties are measured on the decoded files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dial/dial_art.h"
#include "display/png_decode.h"
#include "tools/artgen/artwork.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr double Pi = 3.14159265358979323846;

// A file that cannot be opened gives an empty vector, not an error, so the tests check the bytes
// or the size before they index into them.
Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string artPath(const std::string& name) { return std::string(VEK_SOURCE_DIR) + "/dial/art/" + name; }

// Channels are ints, so differences such as p.r - f.r can go negative without wrapping, and
// failure messages print them as numbers.
struct Pixel {
  int r, g, b, a;
  bool operator==(const Pixel& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

// A decoded dial image with its radius convention: pixel (x, y) at (x, y), the centre between
// the two middle pixels.
struct Art {
  // Stays 0 when the file is not a square image of four bytes a pixel. A test has to assert the
  // size before it calls at().
  int size = 0;
  std::vector<Pixel> pixels;

  explicit Art(const std::string& name) {
    const Bytes file = readFile(artPath(name));
    const DecodedImage decoded = decodePng(file.data(), file.size());
    if (decoded.empty() || decoded.bytesPerPixel != 4 || decoded.width != decoded.height) return;
    size = decoded.width;
    for (std::size_t i = 0; i < decoded.pixels.size(); i += 4) {
      // decodePng's pixels are in B, G, R, A order, so byte 2 of each group is the red one.
      pixels.push_back(Pixel{decoded.pixels[i + 2], decoded.pixels[i + 1], decoded.pixels[i],
                             decoded.pixels[i + 3]});
    }
  }
  // Rows run from the top, and there is no range check: x and y must lie in 0..size-1.
  const Pixel& at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * size + x]; }
  double radius(int x, int y) const {
    // For 90 pixels the centre is 44.5, for 30 it is 14.5. No pixel is at radius 0: the four
    // middle ones are at about 0.71.
    const double c = (size - 1) / 2.0;
    return std::hypot(x - c, y - c);
  }
  template <typename F>
  void forEach(F f) const {
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) f(x, y, at(x, y), radius(x, y));
    }
  }
};

bool isGrey(const Pixel& p) { return p.r == p.g && p.g == p.b; }

// A mean of no values is 0, so a band in which no pixel was found fails its EXPECT_NEAR instead of
// dividing by zero.
struct Mean {
  double sum = 0;
  int count = 0;
  void add(double v) {
    sum += v;
    ++count;
  }
  double value() const { return count == 0 ? 0.0 : sum / count; }
};

// The order matters: the tests below pair these names by index with the embedded images and with
// the expected sizes.
const char* const ImageFiles[] = {"face.png", "blades.png", "bezel.png", "lamp.png", "glow.png"};

}  // namespace

TEST(DialArt, TheCommittedFilesAreWhatTheGeneratorWrites) {
  for (const Artwork& art : dialArtwork()) {
    const Bytes committed = readFile(artPath(art.fileName));
    ASSERT_FALSE(committed.empty()) << art.fileName;
    // Compares the encoded bytes, not the pixels: the same picture compressed another way fails
    // too. The == inside EXPECT_TRUE keeps the byte lists out of the failure message.
    EXPECT_TRUE(artworkPng(art.draw()) == committed)
        << art.fileName << " differs from a fresh run: run artgen with dial/art";
  }
}

TEST(DialArt, TheProgramCarriesTheCommittedFiles) {
  const EmbeddedImage* embedded[] = {&FaceImage, &BladesImage, &BezelImage, &LampImage, &GlowImage};
  for (int i = 0; i < 5; ++i) {
    const Bytes committed = readFile(artPath(ImageFiles[i]));
    EXPECT_TRUE(Bytes(embedded[i]->bytes, embedded[i]->bytes + embedded[i]->size) == committed)
        << ImageFiles[i];
  }
}

TEST(DialArt, EachFileIsAPlain8BitRgbaPngWithWhiteTransparentPixels) {
  const int sizes[] = {90, 90, 90, 30, 30};
  for (int i = 0; i < 5; ++i) {
    const Bytes file = readFile(artPath(ImageFiles[i]));
    // 33 bytes are the 8 of the PNG signature and the 25 of the IHDR chunk (length 4, type 4, data
    // 13, CRC 4), so every fixed offset read below exists.
    ASSERT_GE(file.size(), 33u) << ImageFiles[i];
    // IHDR: the first chunk, its fields at fixed offsets.
    EXPECT_EQ(std::string(file.begin() + 12, file.begin() + 16), "IHDR");
    // PNG integers are big-endian: the bytes 0, 0, 0, 90 give 90.
    const auto field = [&file](int at) {
      return (file[at] << 24) | (file[at + 1] << 16) | (file[at + 2] << 8) | file[at + 3];
    };
    EXPECT_EQ(field(16), sizes[i]) << ImageFiles[i];
    EXPECT_EQ(field(20), sizes[i]) << ImageFiles[i];
    EXPECT_EQ(file[24], 8) << "bit depth of " << ImageFiles[i];
    EXPECT_EQ(file[25], 6) << "colour type of " << ImageFiles[i];
    EXPECT_EQ(file[28], 0) << "interlacing of " << ImageFiles[i];

    const Art art(ImageFiles[i]);
    ASSERT_EQ(art.size, sizes[i]) << ImageFiles[i];
    int coloured = 0;
    // A white pixel of alpha 0 can only be seen here if decodePng returns straight colour;
    // premultiplied, it would come out black.
    art.forEach([&](int, int, const Pixel& p, double) {
      if (p.a == 0 && !(p == Pixel{255, 255, 255, 0})) ++coloured;
    });
    EXPECT_EQ(coloured, 0) << "transparent pixels not white in " << ImageFiles[i];
  }
}

TEST(DialArt, FaceIsADarkDiscWithALighterRimLitFromTheUpperLeft) {
  const Art face("face.png");
  ASSERT_EQ(face.size, 90);
  Mean inner, ring, ringUpperLeft, ringElsewhere;
  int faintEdge = 0, faintEdgeUntinted = 0;
  // The bands leave gaps where the edges are blended: from 37 to 37.5 between the inner disc and
  // the ring, and from 43 to 46 at the outer edge, where only the tint of the faintest pixels is
  // checked.
  face.forEach([&](int x, int y, const Pixel& p, double r) {
    if (r <= 43.0) {
      EXPECT_EQ(p.a, 255) << x << "," << y;
    }
    if (r >= 46.0) {
      EXPECT_EQ(p.a, 0) << x << "," << y;
    }
    if (r < 37.0) {
      EXPECT_TRUE(isGrey(p) && p.r >= 38 && p.r <= 46) << x << "," << y << ": " << p.r;
      inner.add(p.r);
    }
    if (r >= 37.5 && r <= 43.0) {
      EXPECT_TRUE(isGrey(p) && p.r >= 52 && p.r <= 77) << x << "," << y << ": " << p.r;
      ring.add(p.r);
      // Within 45 degrees of the upper-left direction.
      const double towardsUpperLeft = (-(x - 44.5) - (y - 44.5)) / (std::sqrt(2.0) * r);
      (towardsUpperLeft > std::cos(Pi / 4) ? ringUpperLeft : ringElsewhere).add(p.r);
    }
    if (p.a > 0 && p.a < 32) {
      ++faintEdge;
      if (!(p.r > p.g + 10 && p.b > p.g + 10)) ++faintEdgeUntinted;
    }
  });
  // The upper-left sector is a quarter of the ring, so the ring's three means depend on each
  // other: 0.25 * 72 + 0.75 * 61 = 63.75, within 3 of 63. Changing one shade of the ring moves two
  // of them.
  EXPECT_NEAR(inner.value(), 42.0, 2.0);
  EXPECT_NEAR(ring.value(), 63.0, 3.0);
  EXPECT_NEAR(ringUpperLeft.value(), 72.0, 3.0);
  EXPECT_NEAR(ringElsewhere.value(), 61.0, 3.0);
  // Without this count the next check would also pass on an image with no faint edge pixels at
  // all.
  EXPECT_GT(faintEdge, 20);
  EXPECT_EQ(faintEdgeUntinted, 0) << "faint edge pixels should be pink to magenta";
  for (int corner : {0, 89}) {
    EXPECT_EQ(face.at(corner, corner).a, 0);
    EXPECT_EQ(face.at(corner, 89 - corner).a, 0);
  }
}

TEST(DialArt, BezelIsTheFacesRingAloneOverATransparentMiddle) {
  const Art face("face.png");
  const Art bezel("bezel.png");
  ASSERT_EQ(bezel.size, 90);
  int innerEdge = 0;
  bezel.forEach([&](int x, int y, const Pixel& p, double r) {
    const Pixel& f = face.at(x, y);
    if (r < 35.0) {
      EXPECT_EQ(p.a, 0) << x << "," << y;
    }
    if (r >= 35.0 && r < 37.0 && p.a > 0) {
      ++innerEdge;
      EXPECT_LT(p.a, 255) << x << "," << y;
      EXPECT_TRUE(isGrey(p) && p.r >= 43 && p.r <= 46) << x << "," << y << ": " << p.r;
    }
    // The opaque ring may differ from the face's by 1 in each channel, while beyond radius 43 the
    // pixels, alpha included, must be equal.
    if (r >= 37.0 && r <= 43.0) {
      EXPECT_EQ(p.a, 255) << x << "," << y;
      EXPECT_LE(std::abs(p.r - f.r), 1) << x << "," << y;
      EXPECT_LE(std::abs(p.g - f.g), 1) << x << "," << y;
      EXPECT_LE(std::abs(p.b - f.b), 1) << x << "," << y;
    }
    if (r > 43.0) {
      EXPECT_TRUE(p == f) << "outer edge differs from the face's at " << x << "," << y;
    }
  });
  // The band from 35 to 37 covers about 452 pixels (pi * (37 * 37 - 35 * 35)). Its checks skip
  // clear pixels, so this count proves that the soft inner edge is there.
  EXPECT_GT(innerEdge, 100);
}

TEST(DialArt, BladesAreFourAlikeWhiteSectorsWithAHub) {
  const Art blades("blades.png");
  ASSERT_EQ(blades.size, 90);
  Mean opaqueGrey, edgeR, edgeG, edgeB;
  int faint = 0, faintTinted = 0, softEdgeFar = 0;
  blades.forEach([&](int x, int y, const Pixel& p, double r) {
    // Turning about the centre takes (44, 8) to (8, 45), (45, 81), (81, 44) and back. As this
    // holds for every pixel, what is measured on one blade below holds for all four.
    EXPECT_TRUE(p == blades.at(y, 89 - x)) << "a quarter turn changes " << x << "," << y;
    if (r > 38.5 || x < 8 || x > 82 || y < 8 || y > 82) {
      EXPECT_EQ(p.a, 0) << x << "," << y;
    }
    if (r <= 3.0) {
      EXPECT_EQ(p.a, 255) << "hub at " << x << "," << y;
    }
    if (p.a == 255) {
      EXPECT_TRUE(std::min({p.r, p.g, p.b}) >= 218 && std::max({p.r, p.g, p.b}) <= 254)
          << x << "," << y;
      opaqueGrey.add((p.r + p.g + p.b) / 3.0);
    } else if (p.a > 0) {
      edgeR.add(p.r);
      edgeG.add(p.g);
      edgeB.add(p.b);
      if (p.a < 64) {
        ++faint;
        if (p.r > p.g + 20 && p.b > p.g) ++faintTinted;
      }
      // An anti-aliased edge 1 to 2 pixels wide: opaque and clear pixels both lie within 2.
      bool opaqueNear = false, clearNear = false;
      for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
          const int nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= 90 || ny >= 90) continue;
          opaqueNear = opaqueNear || blades.at(nx, ny).a == 255;
          clearNear = clearNear || blades.at(nx, ny).a == 0;
        }
      }
      if (!opaqueNear || !clearNear) ++softEdgeFar;
    }
  });
  EXPECT_NEAR(opaqueGrey.value(), 240.0, 4.0);
  EXPECT_NEAR(edgeR.value(), 249.0, 10.0);
  EXPECT_NEAR(edgeG.value(), 208.0, 12.0);
  EXPECT_NEAR(edgeB.value(), 235.0, 10.0);
  // More than half must be tinted. With no faint pixels this is 0 > 0 and fails as well.
  EXPECT_GT(faintTinted * 2, faint) << "most faint edge pixels are pink to magenta";
  EXPECT_EQ(softEdgeFar, 0);

  // Along the axes the blades are solid from the hub to the arc; on the diagonals, clear.
  for (int d = 5; d <= 35; ++d) {
    EXPECT_EQ(blades.at(44, 44 - d).a, 255) << "up blade at " << d;
    EXPECT_EQ(blades.at(45 + d, 45).a, 255) << "right blade at " << d;
    const int diagonal = static_cast<int>(std::lround(d / std::sqrt(2.0)));
    // The gap between two blades narrows towards the hub: 46 degrees are about 5.6 pixels at
    // radius 7, and less further in, so the diagonal is checked from 7 on.
    if (d >= 7) {
      EXPECT_EQ(blades.at(44 + diagonal, 44 - diagonal).a, 0) << "diagonal at " << d;
    }
  }
  // Each blade spans about 44 degrees: measured at radius 30 around the upward axis.
  int opaqueSteps = 0;
  // The sweep covers the upward blade's 22 degrees to each side and stops well short of the next
  // blades, which begin near 68. 44 degrees make about 176 steps of 0.25; the tolerance of 3
  // allows for pixels that are 1.9 degrees wide at this radius.
  for (double degrees = -40.0; degrees <= 40.0; degrees += 0.25) {
    const double radians = degrees * Pi / 180.0;
    const int x = static_cast<int>(std::lround(44.5 + 30.0 * std::sin(radians)));
    const int y = static_cast<int>(std::lround(44.5 - 30.0 * std::cos(radians)));
    if (blades.at(x, y).a >= 128) ++opaqueSteps;
  }
  EXPECT_NEAR(opaqueSteps * 0.25, 44.0, 3.0);
  // The outer end is an arc at about 36.5: half covered there on the axis.
  EXPECT_GT(blades.at(44, 8).a, 64);
  // Row 8 is 36.5 above the centre, so the arc cuts the pixel in the middle and alpha should be
  // near 128.
  EXPECT_LT(blades.at(44, 8).a, 192);
}

TEST(DialArt, LampIsARedDiscWithAPaleHighlightAboveRight) {
  const Art lamp("lamp.png");
  ASSERT_EQ(lamp.size, 30);
  struct Highlight {
    int x, y;
    Pixel colour;
  };
  const Pixel pale{204, 204, 204, 255};
  const Pixel reddish{230, 102, 102, 255};
  // A plus of five pale pixels with reddish corners, centred on (16, 13): 1.5 right of the lamp's
  // centre and 1.5 above it.
  const Highlight highlights[] = {{16, 12, pale},    {15, 13, pale},    {16, 13, pale},
                                  {17, 13, pale},    {16, 14, pale},    {15, 12, reddish},
                                  {17, 12, reddish}, {15, 14, reddish}, {17, 14, reddish}};
  for (const Highlight& h : highlights) {
    EXPECT_TRUE(lamp.at(h.x, h.y) == h.colour) << h.x << "," << h.y;
  }
  const auto isHighlight = [&](int x, int y) {
    return std::any_of(std::begin(highlights), std::end(highlights),
                       [&](const Highlight& h) { return h.x == x && h.y == y; });
  };
  int rim = 0;
  lamp.forEach([&](int x, int y, const Pixel& p, double r) {
    const bool inBlock = x >= 10 && x <= 19 && y >= 10 && y <= 19;
    if (!inBlock) {
      EXPECT_EQ(p.a, 0) << x << "," << y;
    }
    // Highlight pixels were compared exactly above, so only the plain red of the disc is left to
    // check.
    if (isHighlight(x, y) || p.a == 0) return;
    EXPECT_TRUE(p.r == 255 && p.g == 0 && p.b == 0) << x << "," << y;
    // 4.55 lies just beyond the pixels at offset (4.5, 0.5), radius 4.53, which are the ends of
    // the ten-pixel span and must be opaque.
    if (r <= 4.55) {
      EXPECT_EQ(p.a, 255) << x << "," << y;
    } else {
      ++rim;
      EXPECT_TRUE(p.a >= 63 && p.a <= 192) << x << "," << y << ": " << p.a;
    }
  });
  // Eight pixels at radius 4.74 and four at 4.95 make 12, so the rim must also reach pixels
  // further out, such as those at 5.15.
  EXPECT_GT(rim, 12);
  // Ten pixels across both ways.
  for (int edge : {10, 19}) {
    EXPECT_EQ(lamp.at(edge, 14).a, 255);
    EXPECT_EQ(lamp.at(14, edge).a, 255);
  }
}

TEST(DialArt, GlowIsARedHaloAroundTheLampsDiscNeverOpaque) {
  const Art glow("glow.png");
  ASSERT_EQ(glow.size, 30);
  int largest = 0;
  struct Sample {
    double r;
    int a;
  };
  std::vector<Sample> falling;
  glow.forEach([&](int x, int y, const Pixel& p, double r) {
    largest = std::max(largest, p.a);
    if (p.a > 0) {
      EXPECT_TRUE(p.r == 255 && p.g == 0 && p.b == 0) << x << "," << y;
    }
    if (r < 4.3 || r >= 15.5) {
      EXPECT_EQ(p.a, 0) << x << "," << y;
    }
    if (r >= 6.0 && r <= 14.0) {
      // The alpha law is a straight line: 159 at radius 6, 31 at radius 14.
      EXPECT_NEAR(p.a, 255.0 - 16.0 * r, 12.0) << x << "," << y;
    }
    if (r >= 5.6) falling.push_back({r, p.a});
  });
  EXPECT_EQ(largest, 176);
  // Steep rise out of the hole: about 160 at radius 5.2 (pixel offset 4.5, 2.5 is at 5.15).
  EXPECT_NEAR(glow.at(19, 17).a, 155, 12);
  EXPECT_EQ(glow.at(14, 14).a, 0);
  // Beyond the peak alpha never grows with the radius.
  std::sort(falling.begin(), falling.end(), [](const Sample& a, const Sample& b) { return a.r < b.r; });
  // Pixels mirrored about the centre share a radius and sort in no fixed order, so a pair is
  // compared only where the radius really grows; 1e-9 absorbs rounding.
  for (std::size_t i = 1; i < falling.size(); ++i) {
    if (falling[i].r > falling[i - 1].r + 1e-9) {
      EXPECT_LE(falling[i].a, falling[i - 1].a) << falling[i].r;
    }
  }
}
