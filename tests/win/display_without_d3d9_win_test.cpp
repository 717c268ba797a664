// Under Wine with d3d9.dll unavailable: the display library does not start, no surface opens,
// and every drawing operation is a harmless no-op.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <vector>

#include "display/display.h"
#include "tests/support/test_png.h"

// Takes the display interface through a whole run, from start-up to reading the back buffer, and
// hands each failed result to the next call: the empty sprite goes to createTurnableSprite, and
// the empty turnable to turnSprite and drawSprite. The drawing and presenting calls have no
// expectations of their own, so for them the test is only that control gets past them.
TEST(DisplayWithoutDirect3D, NothingOpensAndNothingBreaks) {
  ASSERT_EQ(LoadLibraryA("d3d9.dll"), nullptr) << "run with WINEDLLOVERRIDES=d3d9=";
  registerPngDecoder();
  EXPECT_FALSE(startDisplayLibrary());
  HWND window = CreateWindowExA(0, "STATIC", "no display", WS_OVERLAPPEDWINDOW, 0, 0, 200, 200,
                                nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
  // A real window is required here, so a null handle can't be the reason openSurface fails.
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(openSurface(window, 110, 110));
  EXPECT_EQ(surfaceHost(), nullptr);

  const std::vector<std::uint8_t> png = writeRgbaPng(2, 2, std::vector<std::uint32_t>(4, 0xFFFFFFFFu));
  const Sprite sprite = loadSprite(png.data(), png.size(), SpriteTurnable | SpriteKeepAlpha);
  EXPECT_FALSE(sprite);
  const TurnableSprite turnable = createTurnableSprite(sprite);
  EXPECT_FALSE(turnable);
  setSpriteQuality(SpriteQuality::Bilinear);
  clearScreen(0x0F0F0F);
  beginSpritePass();
  turnSprite(turnable, 30.0f);
  setBlendFactors(BlendFactor::Zero, BlendFactor::InverseSourceAlpha);
  drawSprite(turnable, 10, 10, 100);
  endSpritePass();
  presentFrame();
  presentAgain();
  std::vector<std::uint32_t> pixels;
  int width = 0, height = 0;
  EXPECT_FALSE(readBackBuffer(pixels, width, height));
  DestroyWindow(window);
}
