#include "simserver/server_window.h"

namespace IpcServer {

UINT registerServer(const char* className, WNDPROC proc) {
  const UINT message = RegisterWindowMessageA(MessageName);
  if (message == 0) return 0;
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = proc;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  windowClass.lpszClassName = className;
  return RegisterClassA(&windowClass) != 0 ? message : 0;
}

HWND createServerWindow(const char* className, const char* title, int width, int height, bool hidden) {
  HWND window = CreateWindowExA(0, className, title, WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
                                CW_USEDEFAULT, CW_USEDEFAULT, width, height, nullptr, nullptr,
                                GetModuleHandleA(nullptr), nullptr);
  if (window != nullptr && !hidden) ShowWindow(window, SW_SHOWNOACTIVATE);
  return window;
}

ExchangeBlock::ExchangeBlock(WPARAM atom) {
  char name[256] = "";
  const UINT length = atom <= 0xFFFF ? GlobalGetAtomNameA(static_cast<ATOM>(atom), name, sizeof name) : 0;
  if (length == 0) {
    status_ = Status::UnknownAtom;
    return;
  }
  name_ = name;
  mapping_ = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name);
  if (mapping_ == nullptr) {
    status_ = Status::NoMapping;
    return;
  }
  // A view of exactly the block's size: a smaller object can't be mapped and is refused here.
  live_ = static_cast<std::uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, BlockSize));
  if (live_ == nullptr) {
    status_ = Status::NoView;
    return;
  }
  copy_.assign(live_, live_ + BlockSize);
  status_ = Status::Ok;
}

ExchangeBlock::~ExchangeBlock() {
  if (live_ != nullptr) UnmapViewOfFile(live_);
  if (mapping_ != nullptr) CloseHandle(mapping_);
}

const char* ExchangeBlock::statusName() const {
  switch (status_) {
    case Status::Ok: return "ok";
    case Status::UnknownAtom: return "unknown-atom";
    case Status::NoMapping: return "no-mapping";
    case Status::NoView: return "no-view";
  }
  return "unknown";
}

const ParsedBlock& ExchangeBlock::parse() {
  parsed_ = parseBlock(copy_.data(), BlockSize);
  return parsed_;
}

void ExchangeBlock::serve(DataArea& data) { serveBlock(parsed_, copy_.data(), live_, data); }

}  // namespace IpcServer
