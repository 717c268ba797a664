// bench_floor.exe: the floor for the gauge's start-up and footprint. A minimal Direct3D 9
// program: a window with the gauge's 110 x 110 client area and a device made as the gauge's
// (windowed, copy swap effect, presentation interval one, a lockable 110 x 110 back buffer in
// the desktop's format), presenting cleared frames. No sprites, no settings, no workers.
//
//   bench_floor                   presents one frame, then waits for a close request
//   bench_floor --cycle           the gauge's cycle with the link down, in bare frames: frame,
//                                 10 ms sleep, frame, 10 ms sleep
//   bench_floor --cycle --link    the cycle with the link up (frame, frame, 10 ms sleep), and
//                                 the bare two-read exchange with a 1 ms sleep on a second
//                                 thread while a server answers
//   --quad                        every frame also draws one 90 x 90 textured quad, blended and
//                                 filtered bilinearly as the dial's sprites are: the least a
//                                 program pays to draw a textured picture at all
//
// With VEK_FRAME_TRACE set it writes "start" and "frame" lines as the traced gauge does.
#include <windows.h>

#include <d3d9.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/floor_exchange.h"
#include "common/clock.h"
#include "command_line/command_line.h"
#include "common/sleep_ms.h"

namespace {

constexpr int ClientSize = 110;
constexpr DWORD WindowStyle = WS_CAPTION | WS_SYSMENU;

std::FILE* trace = nullptr;
bool closeRequested = false;
std::atomic<bool> polling{true};

// The command line.
bool runCycle = false;
bool linkUp = false;
bool drawQuad = false;

// "start MICROS", "frame MICROS 0 0 0" (angle, lamp, connected: none here) as the traced
// gauge writes them, and "step NAME MICROS" after each stage of start-up.
void traceLine(const char* word, const char* name = nullptr) {
  if (trace == nullptr) return;
  const long long micros = clockMicros();
  if (name != nullptr) {
    std::fprintf(trace, "%s %s %lld\n", word, name, micros);
  } else {
    const bool frame = std::strcmp(word, "frame") == 0;
    std::fprintf(trace, "%s %lld%s\n", word, micros, frame ? " 0 0 0" : "");
  }
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CLOSE) {
    closeRequested = true;
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

struct QuadVertex {
  float x, y, z, rhw;
  D3DCOLOR colour;
  float u, v;
};
constexpr DWORD QuadFormat = D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1;
constexpr int QuadSize = 90;
IDirect3DTexture9* quadTexture = nullptr;

// A 90 x 90 texture of soft-edged rings, and the sprite drawing state set once.
bool prepareQuad(IDirect3DDevice9* device) {
  if (FAILED(device->CreateTexture(QuadSize, QuadSize, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED,
                                   &quadTexture, nullptr))) {
    return false;
  }
  D3DLOCKED_RECT locked;
  if (FAILED(quadTexture->LockRect(0, &locked, nullptr, 0))) return false;
  for (int y = 0; y < QuadSize; ++y) {
    auto* row = reinterpret_cast<DWORD*>(static_cast<BYTE*>(locked.pBits) + y * locked.Pitch);
    for (int x = 0; x < QuadSize; ++x) {
      const int d = (x - 45) * (x - 45) + (y - 45) * (y - 45);
      row[x] = d < 45 * 45 ? D3DCOLOR_ARGB((d / 7) & 0xFF, 200, 200, 200) : 0;
    }
  }
  quadTexture->UnlockRect(0);
  device->SetFVF(QuadFormat);
  device->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
  device->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
  device->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
  device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE);
  device->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_MODULATE);
  device->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_LINEAR);
  device->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
  device->SetTexture(0, quadTexture);
  return true;
}

void frame(IDirect3DDevice9* device) {
  device->Clear(0, nullptr, D3DCLEAR_TARGET, D3DCOLOR_XRGB(15, 15, 15), 1.0f, 0);
  if (quadTexture != nullptr) {
    const float low = 10.0f - 0.5f;
    const float high = low + QuadSize;
    const QuadVertex quad[4] = {{low, low, 0.0f, 1.0f, 0xFFFFFFFF, 0.0f, 0.0f},
                                {high, low, 0.0f, 1.0f, 0xFFFFFFFF, 1.0f, 0.0f},
                                {low, high, 0.0f, 1.0f, 0xFFFFFFFF, 0.0f, 1.0f},
                                {high, high, 0.0f, 1.0f, 0xFFFFFFFF, 1.0f, 1.0f}};
    device->BeginScene();
    device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(QuadVertex));
    device->EndScene();
  }
  device->Present(nullptr, nullptr, nullptr, nullptr);
  traceLine("frame");
}

void pumpMessages() {
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
}

DWORD WINAPI pollLoop(LPVOID) {
  FloorExchange exchange;
  double speed1 = 0.0, speed2 = 0.0;
  while (polling.load()) {
    if (!exchange.exchange(speed1, speed2)) {
      exchange.open();
    }
    sleepMs(1);
  }
  return 0;
}

// Reads the command line into the flags above.
CommandLine::Parsed readCommandLine() {
  CommandLine::Reader app("bench_floor.exe",
                          "The floor for the gauge's start-up and footprint: a minimal Direct3D 9 program with\n"
                          "the gauge's window and device, presenting cleared frames. Without --cycle it presents\n"
                          "one frame, then waits for a close request.");
  CommandLine::Option cycleFlag = app.flag("--cycle", runCycle,
                                           "the gauge's cycle with the link down, in bare frames: frame,\n"
                                           "10 ms sleep, frame, 10 ms sleep");
  app.flag("--link", linkUp,
           "with --cycle: the cycle with the link up (frame, frame, 10 ms\n"
           "sleep), and the bare two-read exchange with a 1 ms sleep on a\n"
           "second thread while a server answers")
      .needs(cycleFlag);
  app.flag("--quad", drawQuad,
           "every frame also draws one 90 x 90 textured quad, blended and\n"
           "filtered bilinearly as the dial's sprites are");
  return app.parse(std::vector<std::string>(__argv + 1, __argv + __argc));
}

// Presents frames until a close request: one and then a wait, or the gauge's cycle.
void run(IDirect3DDevice9* device) {
  frame(device);
  if (!runCycle) {
    MSG message;
    while (!closeRequested && GetMessageA(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
    return;
  }

  HANDLE poller = linkUp ? CreateThread(nullptr, 4096, pollLoop, nullptr, 0, nullptr) : nullptr;
  while (!closeRequested) {
    frame(device);
    if (!linkUp) sleepMs(10);
    pumpMessages();
    frame(device);
    sleepMs(10);
  }
  polling.store(false);
  if (poller != nullptr) {
    WaitForSingleObject(poller, 5000);
    CloseHandle(poller);
  }
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  // A GUI program: the help and a refusal reach a console only when one is there (as under Wine).
  const CommandLine::Parsed parsed = readCommandLine();
  if (parsed.outcome != CommandLine::Outcome::Run) return CommandLine::finish(parsed, "bench_floor");
  const char* tracePath = std::getenv("VEK_FRAME_TRACE");
  if (tracePath != nullptr && *tracePath != '\0') {
    trace = std::fopen(tracePath, "w");
    if (trace) std::setvbuf(trace, nullptr, _IOLBF, 1 << 16);
  }
  traceLine("start");

  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = windowProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = "VekBenchFloor";
  RegisterClassA(&windowClass);
  RECT frameRect = {0, 0, ClientSize, ClientSize};
  AdjustWindowRectEx(&frameRect, WindowStyle, FALSE, 0);
  HWND window = CreateWindowExA(0, "VekBenchFloor", "Vek floor", WindowStyle, 0, 0,
                                frameRect.right - frameRect.left, frameRect.bottom - frameRect.top,
                                nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return 1;
  ShowWindow(window, SW_SHOWNORMAL);
  traceLine("step", "window");

  IDirect3D9* direct3d = Direct3DCreate9(D3D_SDK_VERSION);
  if (direct3d == nullptr) return 1;
  traceLine("step", "direct3d");
  D3DDISPLAYMODE desktop{};
  direct3d->GetAdapterDisplayMode(D3DADAPTER_DEFAULT, &desktop);
  D3DPRESENT_PARAMETERS parameters{};
  parameters.BackBufferWidth = ClientSize;
  parameters.BackBufferHeight = ClientSize;
  parameters.BackBufferFormat = desktop.Format;
  parameters.BackBufferCount = 1;
  parameters.SwapEffect = D3DSWAPEFFECT_COPY;
  parameters.hDeviceWindow = window;
  parameters.Windowed = TRUE;
  parameters.Flags = D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
  parameters.PresentationInterval = D3DPRESENT_INTERVAL_ONE;
  IDirect3DDevice9* device = nullptr;
  if (FAILED(direct3d->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window,
                                    D3DCREATE_HARDWARE_VERTEXPROCESSING | D3DCREATE_FPU_PRESERVE,
                                    &parameters, &device)) &&
      FAILED(direct3d->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window,
                                    D3DCREATE_SOFTWARE_VERTEXPROCESSING | D3DCREATE_FPU_PRESERVE,
                                    &parameters, &device))) {
    direct3d->Release();
    DestroyWindow(window);
    return 1;
  }
  traceLine("step", "device");
  const bool ready = !drawQuad || prepareQuad(device);
  if (ready) run(device);
  // Everything released and the window gone before the process exits, as the gauge does:
  // under Wine an exit with a live device can deadlock and be killed.
  if (quadTexture != nullptr) quadTexture->Release();
  device->Release();
  DestroyWindow(window);
  direct3d->Release();
  return ready ? 0 : 1;
}
