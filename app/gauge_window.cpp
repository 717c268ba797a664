// GaugeWindow: a 110 x 110 client area under a title bar with a close box only. A close request
// only raises an event: the window stays on screen until the process ends, so the cycle can
// finish and the settings can be written while it is still shown.
#include "app/gauge_window.h"

#include <deque>

#include "display/display.h"

namespace {

constexpr DWORD GaugeStyle = WS_CAPTION | WS_SYSMENU;  // 0x00C80000: no sizing, no min/max box
constexpr DWORD GaugeExStyle = 0;
constexpr COLORREF GaugeBackground = RGB(18, 14, 13);
constexpr const char* GaugeClassName = "VekGaugeWindow";
constexpr WORD GaugeIconResource = 1;

struct GaugeWindowState {
  HWND window = nullptr;
  std::deque<GaugeEvent> raised;  // events raised by message handling, not yet handed out
};

GaugeWindowState state;

LRESULT CALLBACK gaugeWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_MOVE:
      state.raised.push_back(GaugeEvent::Moved);
      return 0;
    case WM_CLOSE:
      // Not passed on: the default handling would destroy the window.
      state.raised.push_back(GaugeEvent::CloseRequest);
      return 0;
    default:
      return DefWindowProcA(window, message, wParam, lParam);
  }
}

bool registerGaugeClass(HINSTANCE instance) {
  WNDCLASSEXA windowClass = {};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = gaugeWindowProc;
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(GaugeIconResource));
  windowClass.hIconSm = static_cast<HICON>(
      LoadImageA(instance, MAKEINTRESOURCEA(GaugeIconResource), IMAGE_ICON,
                 GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
  windowClass.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  windowClass.lpszClassName = GaugeClassName;
  return RegisterClassExA(&windowClass) != 0;
}

}  // namespace

HWND openGaugeWindow(const char* title, int x, int y) {
  HINSTANCE instance = GetModuleHandleA(nullptr);
  if (!registerGaugeClass(instance)) return nullptr;

  RECT frame = {0, 0, GaugeClientSize, GaugeClientSize};
  AdjustWindowRectEx(&frame, GaugeStyle, FALSE, GaugeExStyle);
  // The position is taken as stored, even when it lies off every screen.
  HWND window = CreateWindowExA(GaugeExStyle, GaugeClassName, title, GaugeStyle, x, y,
                                frame.right - frame.left, frame.bottom - frame.top, nullptr,
                                nullptr, instance, nullptr);
  if (!window) return nullptr;
  state.window = window;
  // The class icon serves the window's own title bar; giving it to the window as well lets
  // the task switcher and other programs ask the window for it.
  HICON icon = LoadIconA(instance, MAKEINTRESOURCEA(GaugeIconResource));
  if (icon) SendMessageA(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
  ShowWindow(window, SW_SHOWNORMAL);
  return window;
}

bool openDialSurface(HWND window) { return openSurface(window, GaugeClientSize, GaugeClientSize); }

void colourGaugeWindow(HWND window) {
  HBRUSH brush = CreateSolidBrush(GaugeBackground);
  SetClassLongPtrA(window, GCLP_HBRBACKGROUND, reinterpret_cast<LONG_PTR>(brush));
  InvalidateRect(window, nullptr, TRUE);
}

void makeGaugeWindowTopmost(HWND window) {
  SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

void destroyGaugeWindow(HWND window) {
  // DestroyWindow hides a visible window first, and under Wine hiding a window that a window
  // manager would manage waits up to 2 s for one to withdraw it; on a display without one (a
  // virtual display) that wait runs out in full. Clearing WS_VISIBLE through the style is no
  // hide, so the window goes at once.
  SetWindowLongPtrA(window, GWL_STYLE, GetWindowLongPtrA(window, GWL_STYLE) & ~WS_VISIBLE);
  DestroyWindow(window);
}

GaugeEvent nextWindowEvent() {
  if (state.raised.empty()) {
    MSG message;
    if (!PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) return GaugeEvent::NoEvent;
    TranslateMessage(&message);
    DispatchMessageA(&message);
    if (state.raised.empty()) return GaugeEvent::OtherEvent;
  }
  GaugeEvent event = state.raised.front();
  state.raised.pop_front();
  // A drag raises hundreds of moves within one dispatch, and each would only store the window's
  // current position again: consecutive moves count as one, so a close raised behind a drag
  // waits one cycle, not hundreds.
  if (event == GaugeEvent::Moved) {
    while (!state.raised.empty() && state.raised.front() == GaugeEvent::Moved) {
      state.raised.pop_front();
    }
  }
  return event;
}

bool gaugeWindowPlace(HWND window, int& x, int& y) {
  // Minimised, the window stands at (-32000, -32000); maximised, where the screen puts it.
  // Neither is where it returns to when restored.
  if (IsIconic(window) || IsZoomed(window)) return false;
  RECT outer;
  if (!GetWindowRect(window, &outer)) return false;
  x = outer.left;
  y = outer.top;
  return true;
}
