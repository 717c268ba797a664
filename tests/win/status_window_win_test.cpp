// The server window the stand-in and the mirror share: the exchange message reaches the owner
// and its answer the client, the owner's lines are drawn and its tick comes, it shows without
// taking the focus or not at all, and only a close from outside ends the message loop.
#include <gtest/gtest.h>

#include <windows.h>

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
