// Under Wine: the sprite layer on a real window and a real Direct3D 9 device. Each test draws
// frames and reads them back from the lockable back buffer, so what is checked is what would
// be shown. Blended values may be off by one level from the device's integer rounding.
#include <gtest/gtest.h>

#include <windows.h>

#include <d3d9.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dial/dial_angle.h"
#include "dial/dial_art.h"
#include "dial/dial_frame.h"
#include "dial/dial_sprites.h"
#include "display/display.h"
#include "display/png_decode.h"
#include "display/present_parameters.h"
#include "tests/support/test_png.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr int SurfaceSize = 110;

// The window the surface lives in: a caption and a close box around a 110 x 110 client area.
HWND openTestWindow() {
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = DefWindowProcA;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = "VekDisplayTest";
  RegisterClassA(&windowClass);
  const DWORD style = WS_CAPTION | WS_SYSMENU;
  RECT frame = {0, 0, SurfaceSize, SurfaceSize};
  AdjustWindowRectEx(&frame, style, FALSE, 0);
  HWND window = CreateWindowExA(0, "VekDisplayTest", "Vek display test", style, 40, 40,
                                frame.right - frame.left, frame.bottom - frame.top, nullptr,
                                nullptr, GetModuleHandleA(nullptr), nullptr);
  ShowWindow(window, SW_SHOWNORMAL);
  return window;
}

HWND testWindow = nullptr;
bool surfaceOpen = false;
unsigned short fpuControlBeforeSurface = 0;
unsigned short fpuControlAfterSurface = 0;

// The x87 control word: precision and rounding of the processor's floating-point unit.
unsigned short fpuControlWord() {
  unsigned short word = 0;
  __asm__ volatile("fnstcw %0" : "=m"(word));
  return word;
}

class DisplayEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    registerPngDecoder();
    const bool started = startDisplayLibrary();
    testWindow = openTestWindow();
    fpuControlBeforeSurface = fpuControlWord();
    surfaceOpen = started && testWindow != nullptr && openSurface(testWindow, SurfaceSize, SurfaceSize);
    fpuControlAfterSurface = fpuControlWord();
  }

  // Closing releases every reference the sprite layer took: the textures' hold on the device
  // included, so a reference of our own is the last one left. The program then exits as the
  // gauge does, with no device alive.
  void TearDown() override {
    IDirect3DDevice9* device = surfaceDevice();
    if (device != nullptr) device->AddRef();
    closeSurface();
    EXPECT_EQ(surfaceDevice(), nullptr);
    EXPECT_EQ(surfaceHost(), nullptr);
    if (device != nullptr) {
      EXPECT_EQ(device->Release(), 0u) << "the device outlived its close";
    }
    DestroyWindow(testWindow);
    stopDisplayLibrary();
  }
};

const testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new DisplayEnvironment);

struct Rgb {
  int r, g, b;
};

Rgb rgbOf(std::uint32_t argb) {
  return Rgb{static_cast<int>((argb >> 16) & 0xFF), static_cast<int>((argb >> 8) & 0xFF),
             static_cast<int>(argb & 0xFF)};
}

int alphaOf(std::uint32_t argb) { return static_cast<int>(argb >> 24); }

struct Frame {
  std::vector<std::uint32_t> pixels;
  Rgb at(int x, int y) const { return rgbOf(pixels[static_cast<std::size_t>(y) * SurfaceSize + x]); }
};

// Clears to the background, runs the draws inside a sprite pass, presents and reads back.
Frame drawFrame(std::uint32_t background, const std::function<void()>& draws) {
  clearScreen(background);
  beginSpritePass();
  draws();
  endSpritePass();
  presentFrame();
  Frame frame;
  int width = 0, height = 0;
  EXPECT_TRUE(readBackBuffer(frame.pixels, width, height));
  EXPECT_EQ(width, SurfaceSize);
  EXPECT_EQ(height, SurfaceSize);
  frame.pixels.resize(SurfaceSize * SurfaceSize);
  return frame;
}

int largestDifference(Rgb a, Rgb b) {
  return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

// What factors (source alpha, inverse source alpha) make of a texel over an opaque pixel.
Rgb blendOver(std::uint32_t texel, int drawAlpha, Rgb under) {
  const double a = alphaOf(texel) / 255.0 * drawAlpha / 255.0;
  const Rgb over = rgbOf(texel);
  const auto mixChannel = [a](int source, int destination) {
    return static_cast<int>(source * a + destination * (1.0 - a) + 0.5);
  };
  return Rgb{mixChannel(over.r, under.r), mixChannel(over.g, under.g), mixChannel(over.b, under.b)};
}

std::vector<std::uint32_t> texelsOf(Sprite sprite, int& width, int& height) {
  std::vector<std::uint32_t> texels;
  EXPECT_TRUE(readSpriteTexels(sprite, texels, width, height));
  return texels;
}

// The PNG's pixels as the texture should hold them: 0xAARRGGBB.
std::vector<std::uint32_t> pngPixels(const EmbeddedImage& image, int& width, int& height) {
  const DecodedImage decoded = decodePng(image.bytes, image.size);
  width = decoded.width;
  height = decoded.height;
  std::vector<std::uint32_t> pixels;
  for (std::size_t i = 0; i + 3 < decoded.pixels.size(); i += 4) {
    pixels.push_back(static_cast<std::uint32_t>(decoded.pixels[i + 3]) << 24 |
                     static_cast<std::uint32_t>(decoded.pixels[i + 2]) << 16 |
                     static_cast<std::uint32_t>(decoded.pixels[i + 1]) << 8 | decoded.pixels[i]);
  }
  return pixels;
}

Sprite loadArgb(int width, int height, const std::vector<std::uint32_t>& argb,
                std::uint32_t flags = SpriteTurnable | SpriteKeepAlpha) {
  const Bytes png = writeRgbaPng(width, height, argb);
  return loadSprite(png.data(), png.size(), flags);
}

// A w x h sprite of squares of the given side, alternating red and blue, opaque.
std::vector<std::uint32_t> checker(int size, int square) {
  std::vector<std::uint32_t> pixels;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      pixels.push_back(((x / square + y / square) % 2) != 0 ? 0xFFFF0000u : 0xFF0000FFu);
    }
  }
  return pixels;
}

// What the display shows at a point of the host's client area, read from the screen.
Rgb onScreen(int x, int y) {
  POINT point = {x, y};
  ClientToScreen(surfaceHost(), &point);
  HDC screen = GetDC(nullptr);
  const COLORREF colour = GetPixel(screen, point.x, point.y);
  ReleaseDC(nullptr, screen);
  return Rgb{GetRValue(colour), GetGValue(colour), GetBValue(colour)};
}

// Handles the test's window messages for a while; Wine also copies GDI drawing to the screen
// while messages are handled.
void pumpMessagesFor(DWORD milliseconds) {
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < milliseconds) {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
    Sleep(10);
  }
}

class DisplayTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(surfaceOpen) << "the display surface could not be opened";
    setSpriteQuality(SpriteQuality::Bilinear);
    setBlendFactors(BlendFactor::SourceAlpha, BlendFactor::InverseSourceAlpha);
  }
};

}  // namespace

TEST_F(DisplayTest, TheSurfaceIsABorderlessStaticChildCoveringTheClientArea) {
  HWND host = surfaceHost();
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(GetParent(host), testWindow);
  char className[32] = {};
  GetClassNameA(host, className, sizeof className);
  EXPECT_STREQ(className, "Static");
  const LONG_PTR style = GetWindowLongPtrA(host, GWL_STYLE);
  EXPECT_TRUE(style & WS_CHILD);
  EXPECT_TRUE(style & WS_VISIBLE);
  EXPECT_FALSE(style & WS_BORDER);
  EXPECT_FALSE(GetWindowLongPtrA(host, GWL_EXSTYLE) & WS_EX_CLIENTEDGE);
  RECT rect;
  GetWindowRect(host, &rect);
  MapWindowPoints(HWND_DESKTOP, testWindow, reinterpret_cast<POINT*>(&rect), 2);
  EXPECT_EQ(rect.left, 0);
  EXPECT_EQ(rect.top, 0);
  EXPECT_EQ(rect.right, SurfaceSize);
  EXPECT_EQ(rect.bottom, SurfaceSize);
  // One surface per program.
  EXPECT_FALSE(openSurface(testWindow, SurfaceSize, SurfaceSize));
  EXPECT_EQ(surfaceHost(), host);
}

// What the device says it is, rather than what the code meant to ask for.
TEST_F(DisplayTest, TheDeviceIsTheWindowedOneTheDialNeeds) {
  IDirect3DDevice9* device = surfaceDevice();
  ASSERT_NE(device, nullptr);
  D3DDEVICE_CREATION_PARAMETERS creation{};
  ASSERT_TRUE(SUCCEEDED(device->GetCreationParameters(&creation)));
  EXPECT_EQ(creation.AdapterOrdinal, static_cast<UINT>(D3DADAPTER_DEFAULT));
  EXPECT_EQ(creation.DeviceType, D3DDEVTYPE_HAL);
  EXPECT_EQ(creation.hFocusWindow, surfaceHost());
  EXPECT_TRUE(creation.BehaviorFlags & D3DCREATE_FPU_PRESERVE);
  D3DCAPS9 caps{};
  ASSERT_TRUE(SUCCEEDED(device->GetDeviceCaps(&caps)));
  const DWORD vertexProcessing = (caps.DevCaps & D3DDEVCAPS_HWTRANSFORMANDLIGHT) != 0
                                     ? D3DCREATE_HARDWARE_VERTEXPROCESSING
                                     : D3DCREATE_SOFTWARE_VERTEXPROCESSING;
  EXPECT_EQ(creation.BehaviorFlags & (D3DCREATE_HARDWARE_VERTEXPROCESSING | D3DCREATE_SOFTWARE_VERTEXPROCESSING |
                                      D3DCREATE_MIXED_VERTEXPROCESSING),
            vertexProcessing);

  IDirect3D9* direct3d = nullptr;
  ASSERT_TRUE(SUCCEEDED(device->GetDirect3D(&direct3d)));
  D3DDISPLAYMODE desktop{};
  EXPECT_TRUE(SUCCEEDED(direct3d->GetAdapterDisplayMode(D3DADAPTER_DEFAULT, &desktop)));
  direct3d->Release();
  IDirect3DSwapChain9* chain = nullptr;
  ASSERT_TRUE(SUCCEEDED(device->GetSwapChain(0, &chain)));
  D3DPRESENT_PARAMETERS presented{};
  EXPECT_TRUE(SUCCEEDED(chain->GetPresentParameters(&presented)));
  chain->Release();
  EXPECT_EQ(presented.BackBufferWidth, 110u);
  EXPECT_EQ(presented.BackBufferHeight, 110u);
  EXPECT_EQ(presented.BackBufferFormat, desktop.Format);
  EXPECT_EQ(presented.BackBufferCount, 1u);
  EXPECT_EQ(presented.MultiSampleType, D3DMULTISAMPLE_NONE);
  EXPECT_EQ(presented.SwapEffect, D3DSWAPEFFECT_COPY);
  EXPECT_EQ(presented.hDeviceWindow, surfaceHost());
  EXPECT_TRUE(presented.Windowed);
  EXPECT_FALSE(presented.EnableAutoDepthStencil);
  EXPECT_TRUE(presented.Flags & D3DPRESENTFLAG_LOCKABLE_BACKBUFFER);
  EXPECT_EQ(presented.PresentationInterval, static_cast<UINT>(D3DPRESENT_INTERVAL_ONE));
  IDirect3DSurface9* depth = nullptr;
  EXPECT_TRUE(FAILED(device->GetDepthStencilSurface(&depth)));
  if (depth != nullptr) depth->Release();
}

TEST_F(DisplayTest, OpeningTheSurfaceLeavesTheFloatingPointSettingsAlone) {
  // Without FPU_PRESERVE Direct3D would switch the unit to single precision.
  EXPECT_EQ(fpuControlAfterSurface, fpuControlBeforeSurface);
}

TEST_F(DisplayTest, TheHostsRepaintPresentsTheBackBufferAgainWithoutErasing) {
  HWND host = surfaceHost();
  ASSERT_NE(host, nullptr);
  HDC dc = GetDC(host);
  EXPECT_NE(SendMessageA(host, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0), 0);
  ReleaseDC(host, dc);

  pumpMessagesFor(100);  // the windows' first paint, still pending from their creation
  drawFrame(0x336699, [] {});
  EXPECT_EQ(largestDifference(onScreen(55, 55), Rgb{0x33, 0x66, 0x99}), 0);
  // A new picture in the back buffer shows only once something presents it: here the repaint.
  clearScreen(0x994422);
  pumpMessagesFor(100);
  EXPECT_EQ(largestDifference(onScreen(55, 55), Rgb{0x33, 0x66, 0x99}), 0);
  InvalidateRect(host, nullptr, TRUE);
  UpdateWindow(host);
  EXPECT_FALSE(GetUpdateRect(host, nullptr, FALSE)) << "the repaint left the host invalid";
  pumpMessagesFor(100);  // Wine's Direct3D presents on a thread of its own
  EXPECT_EQ(largestDifference(onScreen(55, 55), Rgb{0x99, 0x44, 0x22}), 0);
  EXPECT_EQ(largestDifference(onScreen(0, 109), Rgb{0x99, 0x44, 0x22}), 0);
}

TEST_F(DisplayTest, APresentedFrameShowsOnTheScreenWhereTheHostIs) {
  const TurnableSprite sprite =
      createTurnableSprite(loadArgb(20, 10, std::vector<std::uint32_t>(200, 0xFFE0C040u)));
  ASSERT_TRUE(sprite);
  drawFrame(0x336699, [&] { drawSprite(sprite, 60, 70); });
  pumpMessagesFor(100);  // Wine's Direct3D presents on a thread of its own
  EXPECT_EQ(largestDifference(onScreen(0, 0), Rgb{0x33, 0x66, 0x99}), 0);
  EXPECT_EQ(largestDifference(onScreen(109, 109), Rgb{0x33, 0x66, 0x99}), 0);
  EXPECT_EQ(largestDifference(onScreen(60, 70), Rgb{0xE0, 0xC0, 0x40}), 0);
  EXPECT_EQ(largestDifference(onScreen(79, 79), Rgb{0xE0, 0xC0, 0x40}), 0);
  EXPECT_EQ(largestDifference(onScreen(80, 70), Rgb{0x33, 0x66, 0x99}), 0);
}

TEST_F(DisplayTest, ClearFillsEveryPixel) {
  const Frame frame = drawFrame(0x0F0F0F, [] {});
  for (std::uint32_t pixel : frame.pixels) ASSERT_EQ(pixel & 0xFFFFFFu, 0x0F0F0Fu);
  const Frame other = drawFrame(0xC01080, [] {});
  for (std::uint32_t pixel : other.pixels) ASSERT_EQ(pixel & 0xFFFFFFu, 0xC01080u);
}

TEST_F(DisplayTest, AnUnturnedSpritePutsEachTexelOnItsPixelBlendedByItsAlpha) {
  // 7 x 5 texels, all different, with alphas from clear to opaque.
  const int width = 7, height = 5;
  std::vector<std::uint32_t> texels;
  const std::uint32_t alphas[] = {0, 1, 64, 128, 200, 254, 255};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      texels.push_back(alphas[(x + y) % 7] << 24 | static_cast<std::uint32_t>(x * 36) << 16 |
                       static_cast<std::uint32_t>(y * 60) << 8 | static_cast<std::uint32_t>(255 - x * y * 7));
    }
  }
  const TurnableSprite sprite = createTurnableSprite(loadArgb(width, height, texels));
  ASSERT_TRUE(sprite);
  const Rgb background{0x40, 0x60, 0x80};
  for (int drawAlpha : {255, 128}) {
    for (SpriteQuality quality : {SpriteQuality::Point, SpriteQuality::Bilinear}) {
      setSpriteQuality(quality);
      const int x0 = 13, y0 = 21;
      const Frame frame = drawFrame(0x406080, [&] { drawSprite(sprite, x0, y0, drawAlpha); });
      for (int y = 0; y < SurfaceSize; ++y) {
        for (int x = 0; x < SurfaceSize; ++x) {
          const bool covered = x >= x0 && x < x0 + width && y >= y0 && y < y0 + height;
          if (!covered) {
            ASSERT_EQ(largestDifference(frame.at(x, y), background), 0) << x << "," << y;
            continue;
          }
          const std::uint32_t texel = texels[static_cast<std::size_t>(y - y0) * width + (x - x0)];
          EXPECT_LE(largestDifference(frame.at(x, y), blendOver(texel, drawAlpha, background)), 1)
              << "texel " << x - x0 << "," << y - y0 << " at alpha " << drawAlpha
              << " quality " << static_cast<int>(quality);
        }
      }
    }
  }
}

TEST_F(DisplayTest, EachDialImageIsATextureOfItsSizeHoldingThePngsPixels) {
  const DialSprites dial = loadDialSprites();
  const Sprite sprites[] = {dial.faceSprite, dial.bladesSprite, dial.bezelSprite, dial.lampSprite,
                            dial.glowSprite};
  const EmbeddedImage* images[] = {&FaceImage, &BladesImage, &BezelImage, &LampImage, &GlowImage};
  const TurnableSprite turnables[] = {dial.face, dial.blades, dial.bezel, dial.lamp, dial.glow};
  const int sizes[] = {90, 90, 90, 30, 30};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(sprites[i]) << i;
    EXPECT_TRUE(turnables[i]) << i;
    int width = 0, height = 0, pngWidth = 0, pngHeight = 0;
    const std::vector<std::uint32_t> texels = texelsOf(sprites[i], width, height);
    const std::vector<std::uint32_t> expected = pngPixels(*images[i], pngWidth, pngHeight);
    EXPECT_EQ(width, sizes[i]);
    EXPECT_EQ(height, sizes[i]);
    EXPECT_EQ(pngWidth, sizes[i]);
    EXPECT_TRUE(texels == expected) << "texels differ from the PNG of image " << i;

    // Drawn unturned over an opaque background, texel (i, j) lands on (x + i, y + j).
    const int x0 = 10, y0 = 12;
    const Rgb background{0x2A, 0x50, 0x7F};
    const Frame frame = drawFrame(0x2A507F, [&] { drawSprite(turnables[i], x0, y0); });
    int worst = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        worst = std::max(worst, largestDifference(frame.at(x0 + x, y0 + y),
                                                  blendOver(expected[y * width + x], 255, background)));
      }
    }
    EXPECT_LE(worst, 1) << "image " << i;
  }
}

TEST_F(DisplayTest, TheShadowKeeps155Of255OfWhatLiesUnderOpaqueTexels) {
  // Opaque white in the left half, clear in the right half.
  std::vector<std::uint32_t> texels;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) texels.push_back(x < 4 ? 0xFFFFFFFFu : 0x00FFFFFFu);
  }
  const TurnableSprite sprite = createTurnableSprite(loadArgb(8, 8, texels));
  ASSERT_TRUE(sprite);
  const Frame frame = drawFrame(0x2A2A2A, [&] {
    setBlendFactors(BlendFactor::Zero, BlendFactor::InverseSourceAlpha);
    drawSprite(sprite, 30, 30, 100);
    setBlendFactors(BlendFactor::SourceAlpha, BlendFactor::InverseSourceAlpha);
  });
  // 42 x 155 / 255 = 25.5
  for (int y = 30; y < 38; ++y) {
    for (int x = 30; x < 34; ++x) {
      const Rgb p = frame.at(x, y);
      EXPECT_TRUE(p.r >= 25 && p.r <= 26 && p.g == p.r && p.b == p.r) << x << "," << y << ": " << p.r;
    }
    for (int x = 34; x < 38; ++x) EXPECT_EQ(largestDifference(frame.at(x, y), Rgb{42, 42, 42}), 0);
  }
}

TEST_F(DisplayTest, BlendFactorsOutliveTheFrameAndApplyAtOnce) {
  const TurnableSprite white = createTurnableSprite(loadArgb(4, 4, std::vector<std::uint32_t>(16, 0xFFFFFFFFu)));
  ASSERT_TRUE(white);
  drawFrame(0x808080, [] { setBlendFactors(BlendFactor::Zero, BlendFactor::InverseSourceAlpha); });
  // The next frame still uses (zero, inverse source alpha): opaque white leaves black.
  const Frame frame = drawFrame(0x808080, [&] {
    drawSprite(white, 0, 0);
    setBlendFactors(BlendFactor::SourceAlpha, BlendFactor::InverseSourceAlpha);
    drawSprite(white, 10, 0);
  });
  EXPECT_EQ(largestDifference(frame.at(1, 1), Rgb{0, 0, 0}), 0);
  EXPECT_EQ(largestDifference(frame.at(11, 1), Rgb{255, 255, 255}), 0);
  EXPECT_EQ(largestDifference(frame.at(6, 1), Rgb{128, 128, 128}), 0);
}

TEST_F(DisplayTest, BladesTurnClockwiseToAnAbsoluteAngleAndQuarterTurnsLookAlike) {
  const DialSprites dial = loadDialSprites();
  ASSERT_TRUE(dial.blades);
  const auto bladesAt = [&](float degrees) {
    turnSprite(dial.blades, degrees);
    return drawFrame(0x000000, [&] { drawSprite(dial.blades, 10, 10); });
  };
  const Frame upright = bladesAt(0.0f);
  const Frame quarter = bladesAt(90.0f);
  const Frame half = bladesAt(180.0f);
  turnSprite(dial.blades, 45.0f);  // absolute: the turn below replaces this one
  const Frame diagonal = bladesAt(45.0f);
  const Frame thirty = bladesAt(30.0f);
  int worstQuarter = 0, worstHalf = 0;
  for (std::size_t i = 0; i < upright.pixels.size(); ++i) {
    worstQuarter = std::max(worstQuarter, largestDifference(rgbOf(upright.pixels[i]), rgbOf(quarter.pixels[i])));
    worstHalf = std::max(worstHalf, largestDifference(rgbOf(upright.pixels[i]), rgbOf(half.pixels[i])));
  }
  EXPECT_LE(worstQuarter, 1);
  EXPECT_LE(worstHalf, 1);

  // Centre (54.5, 54.5). Upright: blade straight up, none up and to the right.
  EXPECT_GT(upright.at(54, 30).r, 200);
  EXPECT_LT(upright.at(72, 37).r, 20);
  // At 45 the cross stands diagonally.
  EXPECT_LT(diagonal.at(54, 30).r, 20);
  EXPECT_GT(diagonal.at(72, 37).r, 200);
  EXPECT_GT(diagonal.at(37, 72).r, 200);
  // A positive angle turns clockwise on screen: the upward blade leans to the right.
  EXPECT_GT(thirty.at(67, 33).r, 200);
  EXPECT_LT(thirty.at(42, 33).r, 20);
}

TEST_F(DisplayTest, ATurnedSpriteTurnsAboutItsOwnCentreWhereverItIsDrawn) {
  const DialSprites dial = loadDialSprites();
  ASSERT_TRUE(dial.blades);
  turnSprite(dial.blades, 30.0f);
  const Frame atDial = drawFrame(0x000000, [&] { drawSprite(dial.blades, 10, 10); });
  // No new turn: the corners turned for the first draw serve this one too.
  const Frame atShadow = drawFrame(0x000000, [&] { drawSprite(dial.blades, 16, 16); });
  int worst = 0, lit = 0;
  for (int y = 0; y + 6 < SurfaceSize; ++y) {
    for (int x = 0; x + 6 < SurfaceSize; ++x) {
      worst = std::max(worst, largestDifference(atDial.at(x, y), atShadow.at(x + 6, y + 6)));
      if (atDial.at(x, y).r > 200) ++lit;
    }
  }
  EXPECT_LE(worst, 1);
  EXPECT_GT(lit, 1000);
}

TEST_F(DisplayTest, SpriteQualityTakesEffectAtOnceInsideAPass) {
  const TurnableSprite sprite = createTurnableSprite(loadArgb(32, 32, checker(32, 4)));
  ASSERT_TRUE(sprite);
  turnSprite(sprite, 30.0f);
  // Pixels that are neither red nor blue nor the background come only from filtering.
  const auto mixedPixels = [](const Frame& frame) {
    int mixed = 0;
    for (std::uint32_t pixel : frame.pixels) {
      const std::uint32_t rgb = pixel & 0xFFFFFFu;
      if (rgb != 0xFF0000u && rgb != 0x0000FFu && rgb != 0x000000u) ++mixed;
    }
    return mixed;
  };
  setSpriteQuality(SpriteQuality::Point);
  const Frame bilinear = drawFrame(0x000000, [&] {
    setSpriteQuality(SpriteQuality::Bilinear);
    drawSprite(sprite, 30, 30);
  });
  EXPECT_GT(mixedPixels(bilinear), 50);
  const Frame point = drawFrame(0x000000, [&] {
    setSpriteQuality(SpriteQuality::Point);
    drawSprite(sprite, 30, 30);
  });
  EXPECT_EQ(mixedPixels(point), 0);
  // Ending the pass falls back to point sampling; the scene stays open for more drawing.
  setSpriteQuality(SpriteQuality::Bilinear);
  const Frame afterPass = drawFrame(0x000000, [&] {
    endSpritePass();
    drawSprite(sprite, 30, 30);
  });
  EXPECT_EQ(mixedPixels(afterPass), 0);
  EXPECT_GT(std::count(afterPass.pixels.begin(), afterPass.pixels.end(), 0xFFFF0000u), 200);
}

TEST_F(DisplayTest, EmptyAndUnknownHandlesDrawNothing) {
  const Frame frame = drawFrame(0x123456, [] {
    turnSprite(TurnableSprite{}, 45.0f);
    drawSprite(TurnableSprite{}, 0, 0);
    turnSprite(TurnableSprite{9999}, 45.0f);
    drawSprite(TurnableSprite{9999}, 10, 10);
  });
  for (std::uint32_t pixel : frame.pixels) ASSERT_EQ(pixel & 0xFFFFFFu, 0x123456u);
  std::vector<std::uint32_t> texels;
  int width = 0, height = 0;
  EXPECT_FALSE(readSpriteTexels(Sprite{}, texels, width, height));
}

TEST_F(DisplayTest, LoadFlagsDecideWhatASpriteMayCarry) {
  const std::vector<std::uint32_t> pixels(4, 0x80FF8000u);
  EXPECT_FALSE(loadArgb(2, 2, pixels, SpriteKeepAlpha)) << "flag 8 without 4 must fail";
  const Sprite plain = loadArgb(2, 2, pixels, 0);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(createTurnableSprite(plain)) << "made without flag 4";
  const Sprite turnable = loadArgb(2, 2, pixels, SpriteTurnable);
  ASSERT_TRUE(turnable);
  EXPECT_TRUE(createTurnableSprite(turnable));
  EXPECT_FALSE(createTurnableSprite(Sprite{}));
  EXPECT_FALSE(createTurnableSprite(Sprite{9999}));
}

TEST_F(DisplayTest, DamagedOrForeignDataGivesAnEmptySprite) {
  const Bytes good = writeRgbaPng(4, 4, std::vector<std::uint32_t>(16, 0xFF336699u));
  ASSERT_TRUE(loadSprite(good.data(), good.size(), 12));
  Bytes badCrc = good;
  badCrc[17] ^= 0x01;  // inside IHDR
  const Bytes truncated(good.begin(), good.begin() + 40);
  const Bytes notAnImage = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(loadSprite(badCrc.data(), badCrc.size(), 12));
  EXPECT_FALSE(loadSprite(truncated.data(), truncated.size(), 12));
  EXPECT_FALSE(loadSprite(good.data(), 7, 12));
  EXPECT_FALSE(loadSprite(notAnImage.data(), notAnImage.size(), 12));
  EXPECT_FALSE(loadSprite(nullptr, 0, 12));
  EXPECT_FALSE(createTurnableSprite(loadSprite(badCrc.data(), badCrc.size(), 12)));
}

TEST_F(DisplayTest, PngVariantsBecomeTexturesAsDecoded) {
  struct Case {
    const char* name;
    PngImage png;
    std::uint32_t flags;
    std::vector<std::uint32_t> texels;  // 0xAARRGGBB
  };
  const auto make = testPngImage;
  std::vector<Case> cases;
  {
    PngImage png = make(3, 1, PngPalette, 4, {0x01, 0x20});
    png.palette = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    png.paletteAlpha = {255, 0, 77};
    cases.push_back({"palette with tRNS", png, 12, {0x000A141Eu | 0xFF000000u, 0x0028323Cu, 0x4D46505Au}});
  }
  cases.push_back({"grey 2-bit", make(4, 1, PngGrey, 2, {0b00011011}), 12,
                   {0x00000000u, 0xFF555555u, 0xFFAAAAAAu, 0xFFFFFFFFu}});
  cases.push_back({"rgba 16-bit", make(1, 1, PngRgba, 16, {0x11, 0x99, 0x22, 0x00, 0x33, 0x01, 0x44, 0x55}),
                   12, {0x44112233u}});
  {
    PngImage png = make(3, 3, PngRgba, 8, {});
    png.interlaced = true;
    std::vector<std::uint32_t> expected;
    for (int i = 0; i < 9; ++i) {
      png.rows.insert(png.rows.end(), {static_cast<std::uint8_t>(i * 20), static_cast<std::uint8_t>(i),
                                       static_cast<std::uint8_t>(200 - i), static_cast<std::uint8_t>(i * 30)});
      expected.push_back(static_cast<std::uint32_t>(i * 30) << 24 | static_cast<std::uint32_t>(i * 20) << 16 |
                         static_cast<std::uint32_t>(i) << 8 | static_cast<std::uint32_t>(200 - i));
    }
    cases.push_back({"interlaced", png, 12, expected});
  }
  // Without an alpha channel the sprite gets a colour key: pure black clear, all else opaque.
  cases.push_back({"rgb without alpha", make(4, 1, PngRgb, 8, {0, 0, 0, 1, 0, 0, 0, 0, 1, 200, 100, 50}),
                   12, {0x00000000u, 0xFF010000u, 0xFF000001u, 0xFFC86432u}});
  // Without flag 8 even an image's own alpha gives way to the colour key.
  cases.push_back({"rgba without flag 8", make(2, 1, PngRgba, 8, {0, 0, 0, 255, 9, 9, 9, 3}), 4,
                   {0x00000000u, 0xFF090909u}});
  for (const Case& c : cases) {
    const Bytes file = encodePng(c.png);
    ASSERT_FALSE(file.empty()) << c.name;
    const Sprite sprite = loadSprite(file.data(), file.size(), c.flags);
    ASSERT_TRUE(sprite) << c.name;
    int width = 0, height = 0;
    const std::vector<std::uint32_t> texels = texelsOf(sprite, width, height);
    EXPECT_EQ(width, c.png.width) << c.name;
    EXPECT_EQ(height, c.png.height) << c.name;
    EXPECT_EQ(texels, c.texels) << c.name;
  }
}

namespace {

// The gauge's own drawing of one frame at `angle`, read back from the back buffer.
Frame gaugeFrame(std::int32_t angle, bool showLamp) {
  dialAngle = angle;
  drawDialFrame(showLamp);
  Frame frame;
  int width = 0, height = 0;
  EXPECT_TRUE(readBackBuffer(frame.pixels, width, height));
  frame.pixels.resize(SurfaceSize * SurfaceSize);
  return frame;
}

// The dial worked out pixel by pixel from the five images and the blend rules, for the blades
// turned by a whole number of quarter turns clockwise, where every blade texel falls on a pixel:
// the clear colour; the face at (10, 10); the blades' shadow at (16, 16), which keeps
// 1 - alpha x 100/255 of what lies beneath; the blades and the bezel at (10, 10); the lamp and
// its glow at (20, 20). Each layer rounds to whole levels, as the back buffer does.
Frame referenceDial(int quarterTurns, bool showLamp) {
  const auto image = [](const EmbeddedImage& embedded) {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels = pngPixels(embedded, width, height);
    EXPECT_EQ(static_cast<int>(pixels.size()), width * height);
    return std::make_pair(width, pixels);
  };
  const auto [faceSide, face] = image(FaceImage);
  const auto [bladesSide, unturned] = image(BladesImage);
  const auto [bezelSide, bezel] = image(BezelImage);
  const auto [lampSide, lamp] = image(LampImage);
  const auto [glowSide, glow] = image(GlowImage);
  // Clockwise on screen: the texel at (x, y) moves to (side - 1 - y, x).
  std::vector<std::uint32_t> blades = unturned;
  for (int turn = 0; turn < quarterTurns % 4; ++turn) {
    std::vector<std::uint32_t> turned(blades.size());
    for (int y = 0; y < bladesSide; ++y) {
      for (int x = 0; x < bladesSide; ++x) {
        turned[static_cast<std::size_t>(x) * bladesSide + (bladesSide - 1 - y)] = blades[static_cast<std::size_t>(y) * bladesSide + x];
      }
    }
    blades = turned;
  }

  std::vector<Rgb> frame(SurfaceSize * SurfaceSize, Rgb{15, 15, 15});
  const auto layer = [&](const std::vector<std::uint32_t>& texels, int side, int left, int top,
                         const std::function<Rgb(std::uint32_t, Rgb)>& blend) {
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        Rgb& pixel = frame[static_cast<std::size_t>(top + y) * SurfaceSize + left + x];
        pixel = blend(texels[static_cast<std::size_t>(y) * side + x], pixel);
      }
    }
  };
  const auto over = [](std::uint32_t texel, Rgb under) { return blendOver(texel, 255, under); };
  const auto shadow = [](std::uint32_t texel, Rgb under) {
    const double keep = 1.0 - alphaOf(texel) / 255.0 * 100.0 / 255.0;
    const auto darken = [keep](int channel) { return static_cast<int>(channel * keep + 0.5); };
    return Rgb{darken(under.r), darken(under.g), darken(under.b)};
  };
  layer(face, faceSide, 10, 10, over);
  layer(blades, bladesSide, 16, 16, shadow);
  layer(blades, bladesSide, 10, 10, over);
  layer(bezel, bezelSide, 10, 10, over);
  if (showLamp) {
    layer(lamp, lampSide, 20, 20, over);
    layer(glow, glowSide, 20, 20, over);
  }
  Frame reference;
  for (const Rgb& pixel : frame) {
    reference.pixels.push_back(0xFF000000u | static_cast<std::uint32_t>(pixel.r) << 16 |
                               static_cast<std::uint32_t>(pixel.g) << 8 | static_cast<std::uint32_t>(pixel.b));
  }
  return reference;
}

}  // namespace

TEST_F(DisplayTest, TheGaugesFrameIsTheDialLayerByLayer) {
  dialSprites = loadDialSprites();
  struct Case {
    std::int32_t angle;
    bool showLamp;
  };
  for (const Case& c : {Case{0, true}, Case{0, false}, Case{90, false}, Case{270, true}}) {
    SCOPED_TRACE("blades at " + std::to_string(c.angle) + (c.showLamp ? ", lamp lit" : ", lamp out"));
    const Frame drawn = gaugeFrame(c.angle, c.showLamp);
    const Frame expected = referenceDial(c.angle / 90, c.showLamp);
    // Each layer's blend may round one level the other way; where several layers meet, as on
    // the rim, two now and then (a few dozen pixels of the 12100).
    int worst = 0, offByTwo = 0, worstX = -1, worstY = -1;
    for (int y = 0; y < SurfaceSize; ++y) {
      for (int x = 0; x < SurfaceSize; ++x) {
        const int difference = largestDifference(drawn.at(x, y), expected.at(x, y));
        if (difference == 2) ++offByTwo;
        if (difference > worst) {
          worst = difference;
          worstX = x;
          worstY = y;
        }
      }
    }
    EXPECT_LE(worst, 2) << "at " << worstX << "," << worstY;
    EXPECT_LE(offByTwo, 60);
  }
}

// The whole dial as the gauge draws it, with the lamp lit and the blades at 30 degrees,
// written to dial_frame.png in the test's build folder for a person to look at.
TEST_F(DisplayTest, AComposedDialFrameLooksLikeTheDial) {
  dialSprites = loadDialSprites();
  const Frame lit = gaugeFrame(30, true);
  const Frame dark = gaugeFrame(30, false);

  std::vector<std::uint32_t> opaque = lit.pixels;
  for (std::uint32_t& pixel : opaque) pixel |= 0xFF000000u;
  const Bytes png = writeRgbaPng(SurfaceSize, SurfaceSize, opaque);
  const char* const name = "dial_frame.png";
  std::FILE* file = std::fopen(name, "wb");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(std::fwrite(png.data(), 1, png.size(), file), png.size());
  EXPECT_EQ(std::fclose(file), 0);
  char fullPath[MAX_PATH] = {};
  GetFullPathNameA(name, MAX_PATH, fullPath, nullptr);
  // Under Wine the path is on drive Z:, the root of the Linux file system.
  std::string shown = fullPath;
  if (shown.rfind("Z:\\", 0) == 0) {
    shown = shown.substr(2);
    std::replace(shown.begin(), shown.end(), '\\', '/');
  }
  std::printf("composed frame written to %s\n", shown.c_str());

  // The margin and the dial's transparent corners show the clear colour.
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{109, 109}, std::pair{5, 60}, std::pair{12, 12}}) {
    EXPECT_EQ(largestDifference(lit.at(x, y), Rgb{15, 15, 15}), 0) << x << "," << y;
  }
  // The rim, lighter than the face and lightest at the upper left; the face's dark grey in
  // the gap between the blades at 210 and 300 degrees.
  EXPECT_NEAR(lit.at(54, 12).r, 70, 6);
  EXPECT_GT(lit.at(54, 12).r, lit.at(54, 97).r + 5);
  EXPECT_GT(lit.at(12, 54).r, lit.at(97, 54).r + 5);
  EXPECT_NEAR(lit.at(35, 60).r, 42, 4);
  // The blade at 30 degrees is white; the lamp's disc is red, its highlight pale.
  EXPECT_GT(lit.at(67, 33).r, 200);
  EXPECT_EQ(largestDifference(lit.at(31, 36), Rgb{255, 0, 0}), 0);
  EXPECT_EQ(largestDifference(lit.at(36, 33), Rgb{204, 204, 204}), 0);
  // Without the lamp the blade at 300 degrees shows there, white, not red.
  EXPECT_GT(dark.at(31, 36).g, 200);
  EXPECT_LT(dark.at(31, 36).r - dark.at(31, 36).g, 12);
  // The shadow darkens the face beside a blade, towards the lower right.
  int shadowed = 0;
  for (std::size_t i = 0; i < dark.pixels.size(); ++i) {
    const Rgb p = rgbOf(dark.pixels[i]);
    if (p.r >= 23 && p.r <= 28 && p.g == p.r) ++shadowed;
  }
  EXPECT_GT(shadowed, 100);
}

TEST(DialPresentParameters, AResetTakesTheDesktopsFormatAsItIsNow) {
  // The device was made on a 16-bit desktop; the desktop now runs at the depth Direct3D reports.
  HMODULE library = LoadLibraryA("d3d9.dll");
  ASSERT_NE(library, nullptr);
  using Create = IDirect3D9*(WINAPI*)(UINT);
  const auto create = reinterpret_cast<Create>(
      reinterpret_cast<void (*)()>(GetProcAddress(library, "Direct3DCreate9")));
  ASSERT_NE(create, nullptr);
  IDirect3D9* direct3d = create(D3D_SDK_VERSION);
  ASSERT_NE(direct3d, nullptr);
  D3DDISPLAYMODE now{};
  ASSERT_TRUE(SUCCEEDED(direct3d->GetAdapterDisplayMode(D3DADAPTER_DEFAULT, &now)));
  const D3DFORMAT then = now.Format == D3DFMT_R5G6B5 ? D3DFMT_X8R8G8B8 : D3DFMT_R5G6B5;

  const HWND host = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x1234));
  const D3DPRESENT_PARAMETERS created = surfacePresentParameters(host, then, SurfaceSize, SurfaceSize);
  D3DPRESENT_PARAMETERS reset{};
  ASSERT_TRUE(presentParametersForReset(direct3d, created, reset));
  EXPECT_EQ(reset.BackBufferFormat, now.Format);
  // Everything else as the device was made.
  EXPECT_EQ(reset.BackBufferWidth, 110u);
  EXPECT_EQ(reset.BackBufferHeight, 110u);
  EXPECT_EQ(reset.BackBufferCount, 1u);
  EXPECT_EQ(reset.SwapEffect, D3DSWAPEFFECT_COPY);
  EXPECT_EQ(reset.hDeviceWindow, host);
  EXPECT_TRUE(reset.Windowed);
  EXPECT_FALSE(reset.EnableAutoDepthStencil);
  EXPECT_EQ(reset.Flags, static_cast<DWORD>(D3DPRESENTFLAG_LOCKABLE_BACKBUFFER));
  EXPECT_EQ(reset.PresentationInterval, static_cast<UINT>(D3DPRESENT_INTERVAL_ONE));

  EXPECT_FALSE(presentParametersForReset(nullptr, created, reset));
  direct3d->Release();
}
