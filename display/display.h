// Our sprite layer over Direct3D 9: one windowed device in a child of the gauge window, sprites
// held as textures, and turnable sprites drawn as pre-transformed, blended quads.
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

// Direct3D 9 blend values used by the dial.
constexpr int BlendZero = 1;
constexpr int BlendSourceAlpha = 5;
constexpr int BlendInverseSourceAlpha = 6;

// Loads "d3d9.dll" and keeps the Direct3D 9 object if the default adapter lists a usable display
// mode. Blend factors start at (source alpha, inverse source alpha).
bool startDisplayLibrary();

// Creates the 110 x 110 surface (a STATIC child and its device) in the given window.
bool openDialSurface(HWND window);

// Releases every sprite, the device and the surface's host window; handles made so far become
// stale and a later openDialSurface starts afresh. Call before the window goes: under Wine a
// process that exits with a live device can deadlock in its exit and be killed.
void closeDialSurface();

// Releases the Direct3D 9 object kept by startDisplayLibrary (after closeDialSurface).
void stopDisplayLibrary();

// Makes the PNG decoder one of the image decoders; a second call changes nothing.
void registerPngDecoder();

Sprite loadSprite(const std::uint8_t* bytes, std::size_t size, std::uint32_t flags);
TurnableSprite createTurnableSprite(Sprite sprite);
void setSpriteQuality(int level);  // 0 point sampling, 1 bilinear

void clearScreen(std::uint32_t rgb);  // 0xRRGGBB
void beginSpritePass();
void turnSprite(TurnableSprite sprite, float degrees);
void setBlendFactors(int source, int destination);
void drawSprite(TurnableSprite sprite, std::int32_t x, std::int32_t y, int alpha = 255);
void endSpritePass();
void presentFrame();  // also recovers a lost device once it can be reset

// Shows the last frame again (the surface host's repaint).
void presentAgain();

// --- For tests and tools -------------------------------------------------------------------
// The back buffer as 0xAARRGGBB pixels, row by row from the top (110 x 110). Read before the
// next clearScreen; the buffer is lockable for this.
bool readBackBuffer(std::vector<std::uint32_t>& pixels, int& width, int& height);
// A sprite's texels as 0xAARRGGBB, row by row from the top; its size in width and height.
bool readSpriteTexels(Sprite sprite, std::vector<std::uint32_t>& texels, int& width, int& height);
// The host child window of the surface, or null before openDialSurface.
HWND dialSurfaceHost();
// The surface's Direct3D device, or null before openDialSurface: the benchmarks draw the same
// picture on it with bare Direct3D calls, to hold the sprite layer against.
IDirect3DDevice9* dialSurfaceDevice();
