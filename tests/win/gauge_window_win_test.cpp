// GaugeWindow under Wine: its shape, and how its events reach the cycle: events already raised
// come first, then at most one queued message is dispatched per call, and a close request
// leaves the window standing.
#include <gtest/gtest.h>

#include <windows.h>

#include "app/gauge_window.h"

namespace {

HWND gaugeWindow() {
  static HWND window = openGaugeWindow("VekTest", 40, 30);
  return window;
}

// Hands out whatever is pending, so each test starts from an empty queue.
void drain() {
  for (int i = 0; i < 1000 && nextWindowEvent() != GaugeEvent::NoEvent; ++i) {
  }
}

}  // namespace

TEST(GaugeWindow, HasTheGaugesShape) {
  HWND window = gaugeWindow();
  ASSERT_NE(window, nullptr);
  RECT client{}, outer{};
  GetClientRect(window, &client);
  GetWindowRect(window, &outer);
  EXPECT_EQ(client.right, 110);
  EXPECT_EQ(client.bottom, 110);
  EXPECT_EQ(outer.left, 40);
  EXPECT_EQ(outer.top, 30);
  const LONG style = GetWindowLongA(window, GWL_STYLE);
  EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX),
            WS_CAPTION | WS_SYSMENU);
  EXPECT_TRUE(style & WS_VISIBLE);
  EXPECT_EQ(GetParent(window), nullptr);
  char title[32] = {};
  GetWindowTextA(window, title, sizeof(title));
  EXPECT_STREQ(title, "VekTest");

  makeGaugeWindowTopmost(window);
  EXPECT_TRUE(GetWindowLongA(window, GWL_EXSTYLE) & WS_EX_TOPMOST);
  GetWindowRect(window, &outer);
  EXPECT_EQ(outer.left, 40);  // neither moved nor resized
}

TEST(GaugeWindow, OneQueuedMessageIsDispatchedPerCall) {
  HWND window = gaugeWindow();
  drain();
  PostMessageA(window, WM_USER, 0, 0);
  PostMessageA(window, WM_CLOSE, 0, 0);
  PostMessageA(window, WM_USER + 1, 0, 0);
  EXPECT_EQ(nextWindowEvent(), GaugeEvent::OtherEvent);
  EXPECT_EQ(nextWindowEvent(), GaugeEvent::CloseRequest);
  EXPECT_EQ(nextWindowEvent(), GaugeEvent::OtherEvent);
  EXPECT_EQ(nextWindowEvent(), GaugeEvent::NoEvent);
}

TEST(GaugeWindow, ACloseRequestLeavesTheWindowStanding) {
  HWND window = gaugeWindow();
  drain();
  SendMessageA(window, WM_SYSCOMMAND, SC_CLOSE, 0);  // the close box or Alt+F4
  EXPECT_EQ(nextWindowEvent(), GaugeEvent::CloseRequest);
  EXPECT_TRUE(IsWindow(window));
  EXPECT_TRUE(IsWindowVisible(window));
}

TEST(GaugeWindow, EventsAlreadyRaisedComeFirstOldestFirst) {
  HWND window = gaugeWindow();
  drain();
  PostMessageA(window, WM_USER, 0, 0);
  // Moving the window raises its event at once, before the queued message is looked at.
  SetWindowPos(window, nullptr, 70, 80, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  SendMessageA(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(nextWindowEvent(), GaugeEvent::Moved);
  EXPECT_EQ(nextWindowEvent(), GaugeEvent::CloseRequest);
  EXPECT_EQ(nextWindowEvent(), GaugeEvent::OtherEvent);
  RECT outer{};
  GetWindowRect(window, &outer);
  EXPECT_EQ(outer.left, 70);
  EXPECT_EQ(outer.top, 80);
}

TEST(GaugeWindow, ConsecutiveMovesAreHandedOutAsOne) {
  HWND window = gaugeWindow();
  drain();
  // A drag: hundreds of moves raised before the cycle looks, then a close, then one more move.
  for (int step = 0; step < 300; ++step) {
    SetWindowPos(window, nullptr, 100 + step % 50, 90, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  SendMessageA(window, WM_CLOSE, 0, 0);
  SetWindowPos(window, nullptr, 60, 50, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_EQ(nextWindowEvent(), GaugeEvent::Moved);
  EXPECT_EQ(nextWindowEvent(), GaugeEvent::CloseRequest);
  EXPECT_EQ(nextWindowEvent(), GaugeEvent::Moved);
  EXPECT_EQ(nextWindowEvent(), GaugeEvent::NoEvent);
}

TEST(GaugeWindow, ItsPlaceIsWhereItStandsOnScreenNeverMinimisedOrMaximised) {
  HWND window = gaugeWindow();
  SetWindowPos(window, nullptr, 120, 75, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  struct Case {
    int show;
    bool placed;
  };
  const Case cases[] = {{SW_SHOWNORMAL, true}, {SW_MINIMIZE, false}, {SW_RESTORE, true},
                        {SW_MAXIMIZE, false}, {SW_RESTORE, true}};
  for (const Case& c : cases) {
    ShowWindow(window, c.show);
    int x = -1, y = -1;
    EXPECT_EQ(gaugeWindowPlace(window, x, y), c.placed) << "show " << c.show;
    if (c.placed) {
      EXPECT_EQ(x, 120) << "show " << c.show;
      EXPECT_EQ(y, 75) << "show " << c.show;
    }
  }
  drain();
}
