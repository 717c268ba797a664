// The status window of the stand-in, the mirror and the source: a small top-level window that
// shows a few lines of status text and, for the source, a black-and-white picture below them
// (the tablet's address as a QR code). With the server's class it is the server window too and
// takes the clients' exchange message.
//
// Its owner supplies what it does: the answer to an exchange, a tick every 250 ms, and the lines
// to show, asked for whenever the window paints (after each tick, and when it is uncovered). The
// picture's pixels are made once when it is given; a tick redraws the lines alone. A
// window the user (or a test) closes ends its thread's message loop with WM_QUIT; one its owner
// closes (an outage, the end of the program) does not, and can be opened again.
// One window per object, on the thread that opens it; nothing here is thread-safe.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace SimServer {

struct StatusOwner {
  // A client hands over the block named by `atom` (the registered message); returns the answer.
  std::function<LRESULT(WPARAM atom)> exchange;
  // Every 250 ms while the window is open, before its text is drawn again. May be empty.
  std::function<void()> tick;
  // The lines to show, top to bottom.
  std::function<std::vector<std::string>()> lines;
};

// A square picture of black and white cells, each `cellPx` pixels square.
struct StatusPicture {
  int side = 0;                    // cells on each side
  std::vector<std::uint8_t> dark;  // side * side, row by row from the top left: 1 black, 0 white
  int cellPx = 1;
};

class StatusWindow {
 public:
  StatusWindow() = default;
  ~StatusWindow() { close(); }
  StatusWindow(const StatusWindow&) = delete;
  StatusWindow& operator=(const StatusWindow&) = delete;

  // Registers the exchange message and a window class named `className`, and keeps `owner` for
  // the window's messages. False when either registration failed (GetLastError says why).
  bool registerClass(const std::string& className, StatusOwner owner);

  // Creates the window (after registerClass), shown without activation unless `hidden`, so that
  // it never takes the focus from the program the user is looking at. False when it can't be
  // created.
  bool open(const std::string& title, int width, int height, bool hidden);

  // Shows `picture` (after open) below the lines as they are now, centred, in place of any
  // before, and makes the window as large as the lines and the picture need. False for a
  // picture that is not square or too large to draw.
  bool showPicture(const StatusPicture& picture);

  // Destroys the window, if open, without ending the message loop.
  void close();

  bool isOpen() const { return window_ != nullptr; }
  HWND handle() const { return window_; }

 private:
  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT onMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void paint(HWND window);
  // The client area's part above the picture (all of it without one).
  RECT linesArea(HWND window) const;

  std::string className_;
  StatusOwner owner_;
  UINT exchangeMessage_ = 0;
  HWND window_ = nullptr;
  bool closing_ = false;  // the owner is destroying the window: no WM_QUIT
  // The picture as 32-bit pixels, top row first, and where it stands in the client area.
  std::vector<std::uint32_t> picturePixels_;
  RECT pictureArea_{};
};

}  // namespace SimServer
