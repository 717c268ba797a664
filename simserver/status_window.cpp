#include "simserver/status_window.h"

#include <utility>

#include "simserver/block_server.h"

namespace SimServer {
namespace {

constexpr UINT_PTR TickTimer = 1;
constexpr UINT TickMs = 250;
constexpr int TextLeft = 8;
constexpr int TextTop = 6;
constexpr int LineHeight = 18;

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
  window_ = window;
  if (!hidden) ShowWindow(window, SW_SHOWNOACTIVATE);
  return true;
}

void StatusWindow::close() {
  if (window_ == nullptr) return;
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
  if (message == exchangeMessage_) return owner_.exchange ? owner_.exchange(wParam) : 0;
  switch (message) {
    case WM_CREATE:
      SetTimer(window, TickTimer, TickMs, nullptr);
      return 0;
    case WM_TIMER:
      if (owner_.tick) owner_.tick();
      InvalidateRect(window, nullptr, TRUE);
      return 0;
    case WM_PAINT:
      paint(window);
      return 0;
    case WM_DESTROY:
      window_ = nullptr;
      if (!closing_) PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcA(window, message, wParam, lParam);
  }
}

void StatusWindow::paint(HWND window) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(window, &paint);
  SetBkMode(dc, TRANSPARENT);
  const std::vector<std::string> lines = owner_.lines ? owner_.lines() : std::vector<std::string>();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    TextOutA(dc, TextLeft, TextTop + LineHeight * static_cast<int>(i), lines[i].c_str(),
             static_cast<int>(lines[i].size()));
  }
  EndPaint(window, &paint);
}

}  // namespace SimServer
