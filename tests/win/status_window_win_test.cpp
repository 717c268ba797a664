// The status window the stand-in, the mirror and the source share: the exchange message reaches
// the owner and its answer the client, the owner's lines are drawn and its tick comes, it shows
// without taking the focus or not at all, only a close from outside ends the message loop, and
// the source's picture is drawn cell by cell, once, with the window grown to hold it.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "simserver/block_server.h"
#include "simserver/status_window.h"

using namespace SimServer;

namespace {

// Takes this thread's messages until `done` says so or `ms` pass; true when WM_QUIT came.
template <typename Done>
bool pumpUntil(Done done, DWORD ms) {
  const DWORD start = GetTickCount();
  while (!done() && GetTickCount() - start < ms) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) return true;
      DispatchMessageA(&message);
    }
  }
  return false;
}

// Pixels of the client area that differ from the window's background.
int drawnPixels(HWND window) {
  RECT client;
  GetClientRect(window, &client);
  HDC dc = GetDC(window);
  const COLORREF background = GetSysColor(COLOR_WINDOW);
  int drawn = 0;
  for (int y = 0; y < client.bottom; ++y) {
    for (int x = 0; x < client.right; ++x) {
      if (GetPixel(dc, x, y) != background) ++drawn;
    }
  }
  ReleaseDC(window, dc);
  return drawn;
}

}  // namespace

TEST(StatusWindow, AnswersExchangesTicksAndDrawsItsOwnersLines) {
  WPARAM seenAtom = 0;
  int ticks = 0;
  int paints = 0;
  std::vector<std::string> shown = {"exchanges: 12", "MMMMMMMMMMMM"};
  StatusOwner owner;
  owner.exchange = [&](WPARAM atom) -> LRESULT {
    seenAtom = atom;
    return 77;
  };
  owner.tick = [&] { ++ticks; };
  owner.lines = [&] {
    ++paints;
    return shown;
  };
  StatusWindow window;
  ASSERT_TRUE(window.registerClass("VekStatusWindowTestShown", owner)) << GetLastError();
  ASSERT_TRUE(window.open("Status window test", 300, 90, false)) << GetLastError();
  HWND handle = window.handle();
  EXPECT_EQ(FindWindowA("VekStatusWindowTestShown", "Status window test"), handle);
  EXPECT_TRUE(IsWindowVisible(handle));
  EXPECT_NE(GetForegroundWindow(), handle) << "the window took the focus";

  const UINT exchange = RegisterWindowMessageA(MessageName);
  EXPECT_EQ(SendMessageA(handle, exchange, 0xC123, 0), 77);
  EXPECT_EQ(seenAtom, 0xC123u);

  EXPECT_FALSE(pumpUntil([&] { return ticks >= 2 && paints >= 2; }, 10000));
  EXPECT_GE(ticks, 2);
  EXPECT_GE(paints, 2) << "each tick draws the lines again";
  UpdateWindow(handle);
  EXPECT_GT(drawnPixels(handle), 40);

  shown.clear();
  InvalidateRect(handle, nullptr, TRUE);
  UpdateWindow(handle);
  EXPECT_EQ(drawnPixels(handle), 0) << "the old lines stay";
  window.close();
}

TEST(StatusWindow, OnlyAWindowClosedFromOutsideEndsTheLoop) {
  StatusOwner owner;
  owner.lines = [] { return std::vector<std::string>{"hidden"}; };
  StatusWindow window;
  ASSERT_TRUE(window.registerClass("VekStatusWindowTestHidden", owner)) << GetLastError();
  ASSERT_TRUE(window.open("Hidden status window test", 300, 90, true));
  HWND first = window.handle();
  EXPECT_FALSE(IsWindowVisible(first));

  // Closed by its owner, as for an outage: gone, the loop goes on, and it opens again.
  window.close();
  EXPECT_FALSE(window.isOpen());
  EXPECT_FALSE(IsWindow(first));
  EXPECT_FALSE(pumpUntil([] { return false; }, 600)) << "closing it ended the loop";
  ASSERT_TRUE(window.open("Hidden status window test", 300, 90, true));
  EXPECT_NE(FindWindowA("VekStatusWindowTestHidden", nullptr), nullptr);

  // Closed from outside, as a user or a test closes it: the loop ends.
  PostMessageA(window.handle(), WM_CLOSE, 0, 0);
  EXPECT_TRUE(pumpUntil([] { return false; }, 10000)) << "no WM_QUIT";
  EXPECT_FALSE(window.isOpen());
  EXPECT_EQ(FindWindowA("VekStatusWindowTestHidden", nullptr), nullptr);
}

// The source's picture: drawn below the lines, cell by cell at its size, with the window grown
// to hold it; the ticks draw the lines again and leave the picture as it was drawn.
TEST(StatusWindow, DrawsAPictureBelowTheLinesOnceAndGrowsToFitIt) {
  int asked = 0;
  StatusOwner owner;
  owner.lines = [&] {
    ++asked;
    return std::vector<std::string>{"line one", "line two"};
  };
  StatusWindow window;
  ASSERT_TRUE(window.registerClass("VekStatusWindowTestPicture", owner)) << GetLastError();
  ASSERT_TRUE(window.open("Status window picture test", 120, 60, false)) << GetLastError();
  EXPECT_FALSE(window.showPicture({3, {1, 0, 1}, 4})) << "not square";
  EXPECT_FALSE(window.showPicture({3, std::vector<std::uint8_t>(9, 1), 0}));

  // A 40-cell picture of 4-pixel cells: dark where x + y is odd, and the top-left cell dark.
  constexpr int Side = 40;
  constexpr int CellPx = 4;
  StatusPicture picture{Side, std::vector<std::uint8_t>(Side * Side, 0), CellPx};
  for (int y = 0; y < Side; ++y) {
    for (int x = 0; x < Side; ++x) picture.dark[y * Side + x] = (x + y) % 2 == 1 || (x == 0 && y == 0);
  }
  ASSERT_TRUE(window.showPicture(picture));
  HWND handle = window.handle();
  UpdateWindow(handle);
  RECT client;
  GetClientRect(handle, &client);
  ASSERT_GE(client.right, Side * CellPx) << "the window did not grow to the picture";
  const int left = (client.right - Side * CellPx) / 2;
  // Below the two lines; the picture's last rows inside the client area.
  const int top = client.bottom - 8 - Side * CellPx;
  ASSERT_GE(top, 2 * 18) << "the picture would cover the lines";

  HDC dc = GetDC(handle);
  const auto dark = [&](int x, int y) { return GetPixel(dc, left + x * CellPx + CellPx / 2, top + y * CellPx + CellPx / 2) == RGB(0, 0, 0); };
  int wrong = 0;
  for (int y = 0; y < Side; ++y) {
    for (int x = 0; x < Side; ++x) wrong += dark(x, y) != (picture.dark[y * Side + x] != 0) ? 1 : 0;
  }
  EXPECT_EQ(wrong, 0) << "cells drawn wrong";
  // Each cell CellPx wide: the top row's first two cells are dark, the third light.
  EXPECT_EQ(GetPixel(dc, left, top), RGB(0, 0, 0));
  EXPECT_EQ(GetPixel(dc, left + 2 * CellPx - 1, top), RGB(0, 0, 0));
  EXPECT_EQ(GetPixel(dc, left + 2 * CellPx, top), RGB(255, 255, 255));

  // Marks of our own on the picture stay through ticks, while the lines are drawn again.
  RECT mark = {left, top, left + 2 * CellPx, top + 2 * CellPx};
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  FillRect(dc, &mark, red);
  const int askedBefore = asked;
  EXPECT_FALSE(pumpUntil([&] { return asked >= askedBefore + 2; }, 10000));
  EXPECT_GE(asked, askedBefore + 2) << "no ticks";
  EXPECT_EQ(GetPixel(dc, left + 1, top + 1), RGB(255, 0, 0)) << "a tick drew the picture again";

  // Uncovered (invalidated), the picture is drawn again.
  InvalidateRect(handle, nullptr, TRUE);
  UpdateWindow(handle);
  EXPECT_EQ(GetPixel(dc, left + 1, top + 1), RGB(0, 0, 0));
  DeleteObject(red);
  ReleaseDC(handle, dc);
  window.close();
}
