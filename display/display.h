// Our sprite layer over Direct3D 9: one windowed device in a child of its caller's window, of the
// size the caller gives, sprites held as textures, and turnable sprites drawn as
// pre-transformed, blended quads.
//
// All of it runs on the main thread. Results are reported by empty handles or false; the gauge
// mostly does not examine them. Turning or drawing an empty handle does nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct HWND__;
typedef HWND__* HWND;
struct IDirect3DDevice9;

// Handles are plain values; 0 is the empty handle that stands for a failed creation.
struct Sprite {
  std::uint32_t id = 0;
  explicit operator bool() const { return id != 0; }
};
struct TurnableSprite {
  std::uint32_t id = 0;
  explicit operator bool() const { return id != 0; }
};

// loadSprite flags.
constexpr std::uint32_t SpriteTurnable = 4;   // may carry turnable sprites
constexpr std::uint32_t SpriteKeepAlpha = 8;  // keep the image's alpha; only with SpriteTurnable

// Blend factors, as Direct3D 9's blend values.
enum class BlendFactor : int { Zero = 1, SourceAlpha = 5, InverseSourceAlpha = 6 };

// How turnable sprites' texels are sampled.
enum class SpriteQuality : int { Point = 0, Bilinear = 1 };

// Loads "d3d9.dll" and keeps the Direct3D 9 object if the default adapter lists a usable display
// mode. Blend factors start at (source alpha, inverse source alpha).
bool startDisplayLibrary();

// Creates a width x height surface (a STATIC child at the client area's top left, and its
// device) in the given window.
bool openSurface(HWND window, int width, int height);

// Releases every sprite, the device and the surface's host window; handles made so far become
// stale and a later openSurface starts afresh. Call before the window goes: under Wine a
// process that exits with a live device can deadlock in its exit and be killed.
void closeSurface();

// Releases the Direct3D 9 object kept by startDisplayLibrary (after closeSurface).
void stopDisplayLibrary();

// Makes the PNG decoder one of the image decoders; a second call changes nothing.
void registerPngDecoder();

Sprite loadSprite(const std::uint8_t* bytes, std::size_t size, std::uint32_t flags);
TurnableSprite createTurnableSprite(Sprite sprite);
void setSpriteQuality(SpriteQuality quality);

void clearScreen(std::uint32_t rgb);  // 0xRRGGBB
void beginSpritePass();
void turnSprite(TurnableSprite sprite, float degrees);
void setBlendFactors(BlendFactor source, BlendFactor destination);
void drawSprite(TurnableSprite sprite, std::int32_t x, std::int32_t y, int alpha = 255);
void endSpritePass();
void presentFrame();  // also recovers a lost device once it can be reset

// Shows the last frame again (the surface host's repaint).
void presentAgain();

// --- For tests and tools -------------------------------------------------------------------
// The back buffer as 0xAARRGGBB pixels, row by row from the top. Read before the
// next clearScreen; the buffer is lockable for this.
bool readBackBuffer(std::vector<std::uint32_t>& pixels, int& width, int& height);
// A sprite's texels as 0xAARRGGBB, row by row from the top; its size in width and height.
bool readSpriteTexels(Sprite sprite, std::vector<std::uint32_t>& texels, int& width, int& height);
// The host child window of the surface, or null before openSurface.
HWND surfaceHost();
// The surface's Direct3D device, or null before openSurface: the benchmarks draw the same
// picture on it with bare Direct3D calls, to hold the sprite layer against.
IDirect3DDevice9* surfaceDevice();
