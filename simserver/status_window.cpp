/*
 * Turns one window's messages into calls on the functions its owner supplied, and lays out and
 * draws what they return. registerClass has to succeed before open, and open before showPicture.
 * Windows calls windowProc, which finds the object in the window's user data and hands the message
 * to onMessage. Painting asks the owner for its lines afresh but draws the picture from stored
 * pixels, whose being empty means that there is no picture.
 */
#include "simserver/status_window.h"

#include <algorithm>
#include <utility>

#include "simserver/block_server.h"

namespace SimServer {
namespace {

constexpr UINT_PTR TickTimer = 1;
constexpr UINT TickMs = 250;
constexpr int TextLeft = 8;
constexpr int TextTop = 6;
constexpr int LineHeight = 18;
// Bounds the pixel store: 2048 * 2048 pixels of 4 bytes are 16 MiB.
constexpr int MaxPicturePx = 2048;
constexpr std::uint32_t Black = 0x000000;
constexpr std::uint32_t White = 0xFFFFFF;

}  // namespace

bool StatusWindow::registerClass(const std::string& className, StatusOwner owner) {
  const UINT message = RegisterWindowMessageA(MessageName);
  if (message == 0) return false;
  className_ = className;
  owner_ = std::move(owner);
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = windowProc;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  windowClass.lpszClassName = className_.c_str();
  if (RegisterClassA(&windowClass) == 0) return false;
  // Set only once both registrations have succeeded, because open takes a nonzero value as leave
  // to create the window.
  exchangeMessage_ = message;
  return true;
}

bool StatusWindow::open(const std::string& title, int width, int height, bool hidden) {
  if (exchangeMessage_ == 0 || window_ != nullptr) return false;
  // `this` rides along to WM_NCCREATE, which keeps it in the window's user data.
  HWND window = CreateWindowExA(0, className_.c_str(), title.c_str(),
                                WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, CW_USEDEFAULT,
                                CW_USEDEFAULT, width, height, nullptr, nullptr, GetModuleHandleA(nullptr), this);
  if (window == nullptr) return false;
  // WM_NCCREATE and WM_CREATE arrive while CreateWindowExA is still running, with window_ null, so
  // message handlers must use the HWND they are passed.
  window_ = window;
  if (!hidden) ShowWindow(window, SW_SHOWNOACTIVATE);
  return true;
}

bool StatusWindow::showPicture(const StatusPicture& picture) {
  // Dividing the limit avoids overflow in side * cellPx: with cellPx 8, a side of 256 passes and
  // 257 fails. A refused picture leaves the earlier one in place.
  if (window_ == nullptr || picture.side <= 0 || picture.cellPx <= 0 ||
      picture.dark.size() != static_cast<std::size_t>(picture.side) * static_cast<std::size_t>(picture.side) ||
      picture.side > MaxPicturePx / picture.cellPx) {
    return false;
  }
  const int px = picture.side * picture.cellPx;
  picturePixels_.assign(static_cast<std::size_t>(px) * static_cast<std::size_t>(px), White);
  for (int y = 0; y < px; ++y) {
    for (int x = 0; x < px; ++x) {
      // Integer division maps a pixel to its cell: with side 3 and cellPx 2, pixel x 5, y 2 is
      // column 2 of row 1, so cell 1 * 3 + 2 = 5.
      const std::size_t cell = static_cast<std::size_t>(y / picture.cellPx) * static_cast<std::size_t>(picture.side) +
                               static_cast<std::size_t>(x / picture.cellPx);
      if (picture.dark[cell] != 0) picturePixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(px) + static_cast<std::size_t>(x)] = Black;
    }
  }

  // The lines as they are now set the width; the picture goes below them.
  const std::vector<std::string> lines = owner_.lines ? owner_.lines() : std::vector<std::string>();
  int textWidth = 0;
  HDC dc = GetDC(window_);
  for (const std::string& line : lines) {
    SIZE size{};
    if (GetTextExtentPoint32A(dc, line.c_str(), static_cast<int>(line.size()), &size)) textWidth = std::max<int>(textWidth, size.cx);
  }
  ReleaseDC(window_, dc);
  RECT client;
  GetClientRect(window_, &client);
  // The width can grow but not shrink: a client width of 300, text of 200 and a picture of 264
  // give max(300, 216, 280) = 300, and the picture starts at x 18. With three lines its top is 6 +
  // 54 + 6 = 66.
  const int width = std::max({static_cast<int>(client.right), 2 * TextLeft + textWidth, 2 * TextLeft + px});
  const int top = TextTop + LineHeight * static_cast<int>(lines.size()) + TextTop;
  pictureArea_ = {(width - px) / 2, top, (width - px) / 2 + px, top + px};

  RECT outer = {0, 0, width, top + px + TextLeft};
  AdjustWindowRectEx(&outer, static_cast<DWORD>(GetWindowLongA(window_, GWL_STYLE)), FALSE,
                     static_cast<DWORD>(GetWindowLongA(window_, GWL_EXSTYLE)));
  // The adjusted rectangle usually starts at negative coordinates, so the outer size is the
  // difference of its edges.
  SetWindowPos(window_, nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  InvalidateRect(window_, nullptr, TRUE);
  return true;
}

RECT StatusWindow::linesArea(HWND window) const {
  RECT area;
  GetClientRect(window, &area);
  if (!picturePixels_.empty()) area.bottom = pictureArea_.top;
  return area;
}

void StatusWindow::close() {
  if (window_ == nullptr) return;
  // DestroyWindow sends WM_DESTROY before it returns, so the flag must be set around the call.
  // Left set, it would keep a reopened window from ending the loop when the user closes it.
  closing_ = true;
  DestroyWindow(window_);
  closing_ = false;
  window_ = nullptr;
}

LRESULT CALLBACK StatusWindow::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lParam);
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<StatusWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  // The few messages before WM_NCCREATE (WM_GETMINMAXINFO) have no owner to go to yet.
  if (self == nullptr) return DefWindowProcA(window, message, wParam, lParam);
  return self->onMessage(window, message, wParam, lParam);
}

LRESULT StatusWindow::onMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // The message number is assigned at run time, so it can't be a case label. Without an exchange
  // function the client gets 0.
  if (message == exchangeMessage_) return owner_.exchange ? owner_.exchange(wParam) : 0;
  switch (message) {
    case WM_CREATE:
      SetTimer(window, TickTimer, TickMs, nullptr);
      return 0;
    case WM_TIMER: {
      if (owner_.tick) owner_.tick();
      // The lines alone: the picture changes only when its owner gives a new one.
      const RECT lines = linesArea(window);
      // The background must be erased, since the text is drawn transparently and would otherwise
      // pile up on the old text.
      InvalidateRect(window, &lines, TRUE);
      return 0;
    }
    case WM_PAINT:
      paint(window);
      return 0;
    case WM_DESTROY:
      window_ = nullptr;
      // A window opened again starts without a picture until showPicture is called.
      picturePixels_.clear();
      if (!closing_) PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcA(window, message, wParam, lParam);
  }
}

void StatusWindow::paint(HWND window) {
  PAINTSTRUCT paint;
  // BeginPaint also marks the area as painted; without it Windows would keep sending WM_PAINT.
  HDC dc = BeginPaint(window, &paint);
  SetBkMode(dc, TRANSPARENT);
  const std::vector<std::string> lines = owner_.lines ? owner_.lines() : std::vector<std::string>();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    TextOutA(dc, TextLeft, TextTop + LineHeight * static_cast<int>(i), lines[i].c_str(),
             static_cast<int>(lines[i].size()));
  }
  RECT overlap;
  // A tick invalidates only down to the picture's top edge, and rectangles that merely touch don't
  // intersect, so the picture is skipped then.
  if (!picturePixels_.empty() && IntersectRect(&overlap, &paint.rcPaint, &pictureArea_)) {
    const int px = pictureArea_.right - pictureArea_.left;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = px;
    info.bmiHeader.biHeight = -px;  // top row first
    info.bmiHeader.biPlanes = 1;
    // Bitmap rows must fill whole 4-byte units; at 32 bits a pixel they do at any width, so the
    // pixels need no padding.
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    StretchDIBits(dc, pictureArea_.left, pictureArea_.top, px, px, 0, 0, px, px, picturePixels_.data(), &info,
                  DIB_RGB_COLORS, SRCCOPY);
  }
  EndPaint(window, &paint);
}

}  // namespace SimServer
