// The frame's figures, on the gauge's own window, surface and sprites: what one drawDialFrame
// costs, and its drawing alone, beside a floor frame of clearScreen and presentFrame only on
// the same device, and beside the same picture drawn with bare Direct3D calls. Also the
// sprites' texture bytes, from the textures themselves, and the time of each start-up stage.
//
// Frames run back to back, for the calling thread's CPU time per frame: the frame's whole cost,
// since bench.py has Direct3D render on the calling thread for this program (left to itself,
// Wine's Direct3D hands the work to a command thread that spins while it waits). And paced by
// the gauge's 10 ms sleep, for the calls' wall times, which the gauge's cycle pays.
#include <windows.h>

#include <d3d9.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "app/gauge_window.h"
#include "bench/bench_modes.h"
#include "bench/bench_util.h"
#include "common/sleep_ms.h"
#include "dial/dial_angle.h"
#include "dial/dial_frame.h"
#include "dial/dial_sprites.h"
#include "display/display.h"

namespace {

using namespace Bench;

constexpr std::uint32_t FloorClearColour = 0x0F0F0F;

// Dial: drawDialFrame(false). DialWithLamp: drawDialFrame(true). Floor: clearScreen and
// presentFrame. Bare: the dial's picture without the lamp in bare Direct3D calls.
enum class FrameKind { Dial, DialWithLamp, Floor, Bare };

const char* kindName(FrameKind kind) {
  switch (kind) {
    case FrameKind::Dial:
      return "dial";
    case FrameKind::DialWithLamp:
      return "lamp";
    case FrameKind::Floor:
      return "floor";
    case FrameKind::Bare:
      return "bare";
  }
  return "";
}

// The dial's picture without the lamp, drawn with bare Direct3D 9 calls on the gauge's own
// device: textures made from the sprites' own texels, the drawing state set once for a block
// of frames, and per frame only what a frame must change (the textures, the shadow's blend
// factor and the blades' turned corners). What any code pays for this picture here; the sprite
// layer is held against it.
class BarePicture {
 public:
  bool make(const DialSprites& sprites) {
    device_ = surfaceDevice();
    return device_ != nullptr && makeTexture(sprites.faceSprite, face_) &&
           makeTexture(sprites.bladesSprite, blades_) && makeTexture(sprites.bezelSprite, bezel_);
  }

  void setState() {
    device_->SetFVF(VertexFormat);
    device_->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    device_->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
    device_->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
    device_->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE);
    device_->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
    device_->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE);
    device_->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_MODULATE);
    device_->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
    device_->SetTextureStageState(0, D3DTSS_ALPHAARG2, D3DTA_DIFFUSE);
    device_->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_LINEAR);
    device_->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
  }

  // Everything of the frame but its present.
  void draw(int angle) {
    device_->Clear(0, nullptr, D3DCLEAR_TARGET, D3DCOLOR_XRGB(15, 15, 15), 1.0f, 0);
    device_->BeginScene();
    device_->SetTexture(0, face_);
    quad(10, 10, 0.0f, 255);
    device_->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_ZERO);
    device_->SetTexture(0, blades_);
    quad(16, 16, static_cast<float>(angle), 100);
    device_->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
    quad(10, 10, static_cast<float>(angle), 255);
    device_->SetTexture(0, bezel_);
    quad(10, 10, 0.0f, 255);
    device_->EndScene();
  }

 private:
  static constexpr DWORD VertexFormat = D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1;
  struct Vertex {
    float x, y, z, rhw;
    D3DCOLOR colour;
    float u, v;
  };

  bool makeTexture(Sprite sprite, IDirect3DTexture9*& texture) {
    std::vector<std::uint32_t> texels;
    int width = 0, height = 0;
    if (!readSpriteTexels(sprite, texels, width, height) ||
        FAILED(device_->CreateTexture(static_cast<UINT>(width), static_cast<UINT>(height), 1, 0,
                                      D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &texture, nullptr))) {
      return false;
    }
    D3DLOCKED_RECT locked;
    if (FAILED(texture->LockRect(0, &locked, nullptr, 0))) return false;
    for (int row = 0; row < height; ++row) {
      std::memcpy(static_cast<BYTE*>(locked.pBits) + row * locked.Pitch,
                  texels.data() + static_cast<std::size_t>(row) * width,
                  static_cast<std::size_t>(width) * 4);
    }
    texture->UnlockRect(0);
    return true;
  }

  // A 90 x 90 quad at (x, y), turned by `degrees` about its centre, as the sprite layer draws.
  void quad(int x, int y, float degrees, int alpha) {
    const float half = 45.0f;
    const float centreX = static_cast<float>(x) + half - 0.5f;
    const float centreY = static_cast<float>(y) + half - 0.5f;
    const float radians = static_cast<float>(degrees * 3.14159265358979323846 / 180.0);
    const float cosine = std::cos(radians);
    const float sine = std::sin(radians);
    const float cornerX[4] = {-half, half, -half, half};
    const float cornerY[4] = {-half, -half, half, half};
    Vertex corners[4];
    for (int i = 0; i < 4; ++i) {
      corners[i].x = centreX + cornerX[i] * cosine - cornerY[i] * sine;
      corners[i].y = centreY + cornerX[i] * sine + cornerY[i] * cosine;
      corners[i].z = 0.0f;
      corners[i].rhw = 1.0f;
      corners[i].colour = D3DCOLOR_ARGB(alpha, 255, 255, 255);
      corners[i].u = (i & 1) ? 1.0f : 0.0f;
      corners[i].v = (i & 2) ? 1.0f : 0.0f;
    }
    device_->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, corners, sizeof(Vertex));
  }

  IDirect3DDevice9* device_ = nullptr;

 public:
  void release() {
    for (IDirect3DTexture9** texture : {&face_, &blades_, &bezel_}) {
      if (*texture != nullptr) (*texture)->Release();
      *texture = nullptr;
    }
  }

 private:
  IDirect3DTexture9* face_ = nullptr;
  IDirect3DTexture9* blades_ = nullptr;
  IDirect3DTexture9* bezel_ = nullptr;
};

BarePicture barePicture;

// A live-looking dial: the blades turn by 7 degrees a frame, as the gauge's update would turn
// them, so the turned corners are computed afresh every frame.
void advanceBlades() { updateDialAngle(LinkSnapshot{true, 2000.0, 2070.0}); }

// A block of frames of one kind begins here: the bare picture sets its drawing state once.
void beginBlock(FrameKind kind) {
  if (kind == FrameKind::Bare) barePicture.setState();
}

void drawPart(FrameKind kind) {
  switch (kind) {
    case FrameKind::Floor:
      clearScreen(FloorClearColour);
      break;
    case FrameKind::Bare:
      barePicture.draw(dialAngle);
      break;
    default:
      composeDialFrame(kind == FrameKind::DialWithLamp);
  }
}

void drainMessages() {
  while (nextWindowEvent() != GaugeEvent::NoEvent) {
  }
}

struct KindResult {
  std::uint32_t tightFrames = 0;
  double tightWallMicros = 0.0;
  double tightProcessCpuMicros = 0.0;
  double tightThreadCpuMicros = 0.0;
  std::vector<double> pacedFrame;
  std::vector<double> pacedDraw;
  std::vector<double> pacedPresent;
};

// Frames back to back. The dial's frames are drawDialFrame itself.
void runTight(FrameKind kind, int frames, KindResult& result) {
  drainMessages();
  beginBlock(kind);
  const double thread0 = threadCpuMicros();
  const double process0 = processCpuMicros();
  const std::int64_t start = nowTicks();
  for (int i = 0; i < frames; ++i) {
    if (kind == FrameKind::Dial || kind == FrameKind::DialWithLamp) {
      advanceBlades();
      drawDialFrame(kind == FrameKind::DialWithLamp);
    } else {
      if (kind == FrameKind::Bare) advanceBlades();
      drawPart(kind);
      presentFrame();
    }
  }
  const std::int64_t end = nowTicks();
  result.tightFrames += static_cast<std::uint32_t>(frames);
  result.tightWallMicros += ticksToMicros(end - start);
  result.tightProcessCpuMicros += processCpuMicros() - process0;
  result.tightThreadCpuMicros += threadCpuMicros() - thread0;
}

// Frames with the gauge's sleep between them; the drawing and the present timed apart.
void runPaced(FrameKind kind, int frames, KindResult& result) {
  beginBlock(kind);
  for (int i = 0; i < frames; ++i) {
    drainMessages();
    if (kind != FrameKind::Floor) advanceBlades();
    const std::int64_t start = nowTicks();
    drawPart(kind);
    const std::int64_t drawn = nowTicks();
    presentFrame();
    const std::int64_t presented = nowTicks();
    result.pacedDraw.push_back(ticksToMicros(drawn - start));
    result.pacedPresent.push_back(ticksToMicros(presented - drawn));
    result.pacedFrame.push_back(ticksToMicros(presented - start));
    sleepMs(10);
  }
}

// Releases what the bench drew with when it returns, on every path, as the gauge does before
// it exits: under Wine an exit with a live device can deadlock and be killed.
struct DisplayCloser {
  HWND window = nullptr;
  ~DisplayCloser() {
    barePicture.release();
    dialSprites = DialSprites{};
    closeSurface();
    if (window != nullptr) destroyGaugeWindow(window);
    stopDisplayLibrary();
  }
};

std::string key(FrameKind kind, const char* what) {
  return std::string(kindName(kind)) + "_" + what;
}

}  // namespace

int runFrameBench(const FrameBenchOptions& options) {
  ResultFile out(options.out);
  const int tightFrames = options.frames;
  const int pacedFrames = options.paced;
  const int rounds = options.rounds;

  // The gauge's start-up steps, each timed: where start-up time goes.
  std::int64_t step = nowTicks();
  auto lap = [&](const char* name) {
    const std::int64_t now = nowTicks();
    out.put((std::string("startup_") + name + "_us").c_str(), ticksToMicros(now - step));
    step = now;
  };
  registerPngDecoder();
  startDisplayLibrary();
  DisplayCloser closer;
  lap("display_library");
  HWND window = openGaugeWindow("Vek bench", 0, 0);
  closer.window = window;
  if (window == nullptr) {
    out.put("error", std::string("no window"));
    return 1;
  }
  colourGaugeWindow(window);
  lap("window");
  if (!openDialSurface(window)) {
    out.put("error", std::string("no display surface"));
    return 1;
  }
  lap("surface");
  makeGaugeWindowTopmost(window);
  lap("topmost");
  dialSprites = loadDialSprites();
  lap("sprites");
  drawDialFrame(true);
  lap("first_frame");
  drawDialFrame(false);
  lap("second_frame");

  // The textures' bytes as the textures hold them: four bytes a texel.
  double textureBytes = 0.0;
  int textures = 0;
  for (Sprite sprite : {dialSprites.faceSprite, dialSprites.bladesSprite, dialSprites.bezelSprite,
                        dialSprites.lampSprite, dialSprites.glowSprite}) {
    std::vector<std::uint32_t> texels;
    int width = 0, height = 0;
    if (readSpriteTexels(sprite, texels, width, height)) {
      textureBytes += 4.0 * width * height;
      ++textures;
    }
  }
  out.put("textures", textures);
  out.put("texture_bytes", textureBytes);

  if (!barePicture.make(dialSprites)) {
    out.put("error", std::string("no textures for the bare picture"));
    return 1;
  }
  constexpr int KindCount = 4;
  const FrameKind kinds[KindCount] = {FrameKind::Dial, FrameKind::DialWithLamp, FrameKind::Floor,
                                      FrameKind::Bare};
  KindResult results[KindCount];
  // Warm-up: the first frames pay for shaders and textures reaching the device.
  for (FrameKind kind : kinds) {
    KindResult discard;
    runTight(kind, 50, discard);
  }
  // The kinds take turns, starting with another one each round, so that drift of the shared
  // machine falls on all alike.
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < KindCount; ++turn) {
      const int k = (round + turn) % KindCount;
      runTight(kinds[k], tightFrames, results[k]);
    }
    for (int turn = 0; turn < KindCount; ++turn) {
      const int k = (round + turn) % KindCount;
      runPaced(kinds[k], pacedFrames, results[k]);
    }
  }
  for (int k = 0; k < KindCount; ++k) {
    const KindResult& r = results[k];
    const double frames = r.tightFrames;
    out.put(key(kinds[k], "tight_wall_us").c_str(), r.tightWallMicros / frames);
    out.put(key(kinds[k], "tight_process_cpu_us").c_str(), r.tightProcessCpuMicros / frames);
    out.put(key(kinds[k], "tight_thread_cpu_us").c_str(), r.tightThreadCpuMicros / frames);
    out.put(key(kinds[k], "paced_frame_us").c_str(), percentile(r.pacedFrame, 0.5));
    out.put(key(kinds[k], "paced_draw_us").c_str(), percentile(r.pacedDraw, 0.5));
    out.put(key(kinds[k], "paced_present_us").c_str(), percentile(r.pacedPresent, 0.5));
    out.put(key(kinds[k], "paced_frame_p99_us").c_str(), percentile(r.pacedFrame, 0.99));
  }
  out.put("frames", results[0].tightFrames);
  return 0;
}
