// GaugeWindow: the gauge's top-level window, and the events its message handling raises.
// Messages are dispatched only inside nextWindowEvent, one queued message per call.
#pragma once

#include <windows.h>

enum class GaugeEvent {
  NoEvent,       // nothing pending
  Moved,         // the window moved (dragged, or moved by anything else)
  CloseRequest,  // close box, system menu, Alt+F4, or WM_CLOSE from another program
  OtherEvent,    // any other message was dispatched
};

// The window's client area, in pixels.
constexpr int GaugeClientSize = 110;

// Creates GaugeWindow with its outer top-left corner at (x, y), shown and activated.
// Returns null if the system refuses.
HWND openGaugeWindow(const char* title, int x, int y);

// Opens DialSurface, the Direct3D surface that fills the window's client area.
bool openDialSurface(HWND window);

// Gives the window its background colour, RGB(18, 14, 13).
void colourGaugeWindow(HWND window);

// Makes the window topmost, neither moving nor resizing it.
void makeGaugeWindowTopmost(HWND window);

// Destroys the window at once, with no hide before it.
void destroyGaugeWindow(HWND window);

// An event already raised, oldest first; otherwise dispatches at most one queued message and
// returns what it raised. Consecutive moves are handed out as one. Never waits.
GaugeEvent nextWindowEvent();

// The window's outer top-left corner in screen coordinates, as the settings keep it; false
// while the window is minimised or maximised, when its rectangle is not its place on screen.
bool gaugeWindowPlace(HWND window, int& x, int& y);
