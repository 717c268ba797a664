// Drawing the dial's images. Radii are measured from the image's centre, which lies between
// the two middle pixels ((44.5, 44.5) in a 90 x 90 image), with pixel (x, y) at (x, y).
// The grain is a hash of the pixel position, not a random generator, so runs agree.
#include "tools/artgen/artwork.h"

#include <algorithm>
#include <cmath>

#include "display/png_encode.h"

namespace {

constexpr double Pi = 3.14159265358979323846;

struct Rgb {
  double r, g, b;
};

class Canvas {
 public:
  Canvas(int width, int height) {
    image_.width = width;
    image_.height = height;
    image_.rgba.assign(static_cast<std::size_t>(width) * height * 4, 255);  // white
    for (std::size_t i = 3; i < image_.rgba.size(); i += 4) image_.rgba[i] = 0;
  }

  // Sets a pixel; a fully transparent pixel always stores white.
  void set(int x, int y, Rgb colour, int alpha) {
    std::uint8_t* p = &image_.rgba[(static_cast<std::size_t>(y) * image_.width + x) * 4];
    if (alpha <= 0) {
      p[0] = p[1] = p[2] = 255;
      p[3] = 0;
      return;
    }
    p[0] = toByte(colour.r);
    p[1] = toByte(colour.g);
    p[2] = toByte(colour.b);
    p[3] = static_cast<std::uint8_t>(std::min(alpha, 255));
  }

  RgbaImage take() { return std::move(image_); }

 private:
  static std::uint8_t toByte(double value) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
  }
  RgbaImage image_;
};

double centreOf(int size) { return (size - 1) / 2.0; }

double radiusAt(int x, int y, int size) {
  const double c = centreOf(size);
  return std::hypot(x - c, y - c);
}

// A whole number in [low, high] that depends only on the position and the seed.
int grain(int x, int y, std::uint32_t seed, int low, int high) {
  std::uint32_t h = static_cast<std::uint32_t>(x) * 0x9E3779B1u ^
                    static_cast<std::uint32_t>(y) * 0x85EBCA77u ^ seed * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return low + static_cast<int>(h % static_cast<std::uint32_t>(high - low + 1));
}

Rgb grey(double level) { return Rgb{level, level, level}; }

Rgb mix(Rgb a, Rgb b, double t) {
  return Rgb{a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// The faintest pixels of an anti-aliased edge carry a pink to magenta tint: none at alpha 64
// and above, growing towards alpha 0.
Rgb tintFaintEdge(Rgb colour, int alpha) {
  if (alpha >= 64) return colour;
  const double faintness = (64.0 - alpha) / 64.0;
  const Rgb pinkToMagenta = mix(Rgb{250, 170, 215}, Rgb{235, 70, 225}, faintness);
  return mix(colour, pinkToMagenta, 0.35 + 0.45 * faintness);
}

// --- Face and bezel ---------------------------------------------------------------------

constexpr int DialSize = 90;
constexpr double FaceOpaqueRadius = 43.0;  // alpha 255 out to here
constexpr double FaceClearRadius = 46.0;   // alpha 0 from here
constexpr double FaceRingRadius = 37.5;    // the lighter ring starts here
constexpr double FaceInnerRadius = 37.0;   // the flat grey ends here

int faceAlpha(double r) {
  const double t =
      std::clamp((FaceClearRadius - r) / (FaceClearRadius - FaceOpaqueRadius), 0.0, 1.0);
  return static_cast<int>(std::lround(255.0 * t));
}

double faceInnerGrey(int x, int y) { return 42.0 + grain(x, y, 1, -2, 2); }

// The ring is lit from the upper left: about 72 there, about 60 to 62 elsewhere.
double faceRingGrey(int x, int y) {
  const double c = centreOf(DialSize);
  const double towardsUpperLeft = std::cos(std::atan2(y - c, x - c) - (-3.0 * Pi / 4.0));
  const double light = std::max(0.0, towardsUpperLeft);
  return std::clamp(60.0 + 15.0 * light * light + grain(x, y, 2, -2, 2), 52.0, 77.0);
}

Rgb faceColour(int x, int y, double r) {
  if (r < FaceInnerRadius) return grey(faceInnerGrey(x, y));
  if (r >= FaceRingRadius) return grey(faceRingGrey(x, y));
  const double t = (r - FaceInnerRadius) / (FaceRingRadius - FaceInnerRadius);
  return grey(std::round(faceInnerGrey(x, y) + (faceRingGrey(x, y) - faceInnerGrey(x, y)) * t));
}

constexpr double BezelClearRadius = 35.0;   // alpha 0 inside
constexpr double BezelOpaqueRadius = 37.0;  // opaque from here, as the face

// --- Blades -----------------------------------------------------------------------------

constexpr double BladeHalfWidthDegrees = 22.0;
constexpr double BladeRadius = 36.5;
constexpr double HubRadius = 4.0;
constexpr int BladeSamples = 8;          // per pixel and direction
constexpr double BladeSampleSpan = 1.4;  // pixels: a little wider than a pixel, a softer edge

bool insideBlades(double dx, double dy) {
  const double r = std::hypot(dx, dy);
  if (r <= HubRadius) return true;
  if (r > BladeRadius) return false;
  // Angle from the nearest of the four blade axes (up, right, down, left).
  const double degrees = std::atan2(std::fabs(dy), std::fabs(dx)) * 180.0 / Pi;  // 0..90
  return std::min(degrees, 90.0 - degrees) <= BladeHalfWidthDegrees;
}

int bladesCoverage(int x, int y) {
  const double c = centreOf(DialSize);
  int inside = 0;
  for (int i = 0; i < BladeSamples; ++i) {
    for (int j = 0; j < BladeSamples; ++j) {
      const double sx = x - c + ((i + 0.5) / BladeSamples - 0.5) * BladeSampleSpan;
      const double sy = y - c + ((j + 0.5) / BladeSamples - 0.5) * BladeSampleSpan;
      if (insideBlades(sx, sy)) ++inside;
    }
  }
  return static_cast<int>(std::lround(255.0 * inside / (BladeSamples * BladeSamples)));
}

// Partly covered blade pixels lean towards pink, the fainter the more.
Rgb bladesEdgeColour(int alpha) {
  const double faintness = 1.0 - alpha / 255.0;
  const double tint = faintness * faintness;
  return Rgb{249.0, 250.0 - 120.0 * tint, 250.0 - 42.0 * tint};
}

Rgb bladesColour(int x, int y) {
  const int base = 240 + grain(x, y, 3, -9, 9);
  return Rgb{static_cast<double>(base + grain(x, y, 4, -3, 3)),
             static_cast<double>(base + grain(x, y, 5, -3, 3)),
             static_cast<double>(base + grain(x, y, 6, -3, 3))};
}

// The four blades are alike: every pixel takes its values from the one of its four quarter
// turns about the centre that comes first, so the image is unchanged by a quarter turn.
void canonicalQuarterTurn(int& x, int& y) {
  int bestX = x, bestY = y;
  int cx = x, cy = y;
  for (int turn = 1; turn < 4; ++turn) {
    const int nx = DialSize - 1 - cy;
    const int ny = cx;
    cx = nx;
    cy = ny;
    if (cy < bestY || (cy == bestY && cx < bestX)) {
      bestX = cx;
      bestY = cy;
    }
  }
  x = bestX;
  y = bestY;
}

// --- Lamp and glow ----------------------------------------------------------------------

constexpr int LampSize = 30;
constexpr int LampFirstPixel = 10;  // the disc covers pixels 10..19 both ways
constexpr int LampLastPixel = 19;
constexpr double LampOpaqueRadius = 4.6;
constexpr double LampRimRadius = 5.8;

int lampAlpha(int x, int y) {
  if (x < LampFirstPixel || x > LampLastPixel || y < LampFirstPixel || y > LampLastPixel) return 0;
  const double r = radiusAt(x, y, LampSize);
  if (r <= LampOpaqueRadius) return 255;
  if (r >= LampRimRadius) return 0;
  // The rim runs from 192 next to the opaque disc down to 63 at its outermost pixels.
  const double fromInnerRim = r - std::hypot(4.5, 1.5);
  const double perPixel = (192.0 - 63.0) / (std::hypot(4.5, 3.5) - std::hypot(4.5, 1.5));
  return static_cast<int>(std::clamp(std::lround(192.0 - fromInnerRim * perPixel), 63L, 192L));
}

struct LampHighlight {
  int x, y;
  Rgb colour;
};

// A pale plus above and to the right of the centre, with reddish corners.
constexpr LampHighlight LampHighlightPixels[] = {
    {16, 12, {204, 204, 204}}, {15, 13, {204, 204, 204}}, {16, 13, {204, 204, 204}},
    {17, 13, {204, 204, 204}}, {16, 14, {204, 204, 204}}, {15, 12, {230, 102, 102}},
    {17, 12, {230, 102, 102}}, {15, 14, {230, 102, 102}}, {17, 14, {230, 102, 102}},
};

constexpr double GlowHoleRadius = 4.3;
constexpr double GlowPeakRadius = 5.5;
constexpr double GlowPeakEndRadius = 5.6;
constexpr double GlowOuterRadius = 15.5;
constexpr double GlowPeakAlpha = 176.0;

// Rises steeply out of the hole, peaks at 176 and fades almost linearly (about 255 - 16 r).
double glowAlpha(double r) {
  if (r < GlowHoleRadius || r >= GlowOuterRadius) return 0.0;
  if (r < 5.2) return 160.0 * (r - GlowHoleRadius) / (5.2 - GlowHoleRadius);
  if (r < GlowPeakRadius) return 160.0 + 16.0 * (r - 5.2) / (GlowPeakRadius - 5.2);
  if (r < GlowPeakEndRadius) return GlowPeakAlpha;
  return GlowPeakAlpha * (GlowOuterRadius - r) / (GlowOuterRadius - GlowPeakEndRadius);
}

}  // namespace

RgbaImage drawFace() {
  Canvas canvas(DialSize, DialSize);
  for (int y = 0; y < DialSize; ++y) {
    for (int x = 0; x < DialSize; ++x) {
      const double r = radiusAt(x, y, DialSize);
      const int alpha = faceAlpha(r);
      canvas.set(x, y, tintFaintEdge(faceColour(x, y, r), alpha), alpha);
    }
  }
  return canvas.take();
}

RgbaImage drawBezel() {
  Canvas canvas(DialSize, DialSize);
  for (int y = 0; y < DialSize; ++y) {
    for (int x = 0; x < DialSize; ++x) {
      const double r = radiusAt(x, y, DialSize);
      if (r < BezelClearRadius) continue;
      if (r < BezelOpaqueRadius) {
        // The inner edge fades into the face's dark grey.
        const double t = (r - BezelClearRadius) / (BezelOpaqueRadius - BezelClearRadius);
        canvas.set(x, y, grey(std::clamp(faceInnerGrey(x, y), 43.0, 46.0)),
                   static_cast<int>(std::lround(255.0 * t)));
        continue;
      }
      const int alpha = faceAlpha(r);
      canvas.set(x, y, tintFaintEdge(faceColour(x, y, r), alpha), alpha);
    }
  }
  return canvas.take();
}

RgbaImage drawBlades() {
  Canvas canvas(DialSize, DialSize);
  for (int y = 0; y < DialSize; ++y) {
    for (int x = 0; x < DialSize; ++x) {
      int sx = x, sy = y;
      canonicalQuarterTurn(sx, sy);
      const int alpha = bladesCoverage(sx, sy);
      canvas.set(x, y, alpha == 255 ? bladesColour(sx, sy) : bladesEdgeColour(alpha), alpha);
    }
  }
  return canvas.take();
}

RgbaImage drawLamp() {
  Canvas canvas(LampSize, LampSize);
  for (int y = 0; y < LampSize; ++y) {
    for (int x = 0; x < LampSize; ++x) canvas.set(x, y, Rgb{255, 0, 0}, lampAlpha(x, y));
  }
  for (const LampHighlight& p : LampHighlightPixels) canvas.set(p.x, p.y, p.colour, 255);
  return canvas.take();
}

RgbaImage drawGlow() {
  Canvas canvas(LampSize, LampSize);
  for (int y = 0; y < LampSize; ++y) {
    for (int x = 0; x < LampSize; ++x) {
      const double alpha = glowAlpha(radiusAt(x, y, LampSize));
      canvas.set(x, y, Rgb{255, 0, 0}, static_cast<int>(std::lround(alpha)));
    }
  }
  return canvas.take();
}

const std::vector<Artwork>& dialArtwork() {
  static const std::vector<Artwork> artwork = {
      {"face.png", drawFace}, {"blades.png", drawBlades}, {"bezel.png", drawBezel},
      {"lamp.png", drawLamp}, {"glow.png", drawGlow},
  };
  return artwork;
}

std::vector<std::uint8_t> artworkPng(const RgbaImage& image) {
  PngImage png;
  png.width = image.width;
  png.height = image.height;
  png.colourType = PngRgba;
  png.bitDepth = 8;
  png.rows = image.rgba;
  png.compressionLevel = 9;
  return encodePng(png);
}
