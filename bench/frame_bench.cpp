// The frame's figures, on the gauge's own window, surface and sprites: what one drawDialFrame
// costs, and its drawing alone, beside a floor frame of clearScreen and presentFrame only on
// the same device. Also the sprites' texture bytes, from the textures themselves.
//
// Two ways of running frames. Back to back ("tight"), where the process's CPU time per frame
// is what a frame costs the machine: Wine's Direct3D hands the real work to its own command
// thread and Mesa's rasteriser threads, so the calling thread's time alone would miss most of
// it. And paced by the gauge's 10 ms sleep, where the calls' wall time on the main thread is
// what the gauge's cycle pays for them.
#include <windows.h>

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

enum class FrameKind { Dial, DialWithLamp, Floor };

const char* kindName(FrameKind kind) {
  switch (kind) {
    case FrameKind::Dial:
      return "dial";
    case FrameKind::DialWithLamp:
      return "lamp";
    case FrameKind::Floor:
      return "floor";
  }
  return "";
}

// A live-looking dial: the blades turn by 7 degrees a frame, as the gauge's update would turn
// them, so the turned corners are computed afresh every frame.
void advanceBlades() { updateDialAngle(LinkSnapshot{true, 2000.0, 2070.0}); }

void drawPart(FrameKind kind) {
  if (kind == FrameKind::Floor) {
    clearScreen(FloorClearColour);
  } else {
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
  std::vector<double> pairDraw;  // the second of two frames back to back, as the link-up cycle
  std::vector<double> pairPresent;
};

// Frames back to back. The dial's frames are drawDialFrame itself.
void runTight(FrameKind kind, int frames, KindResult& result) {
  drainMessages();
  const double thread0 = threadCpuMicros();
  const double process0 = processCpuMicros();
  const std::int64_t start = nowTicks();
  for (int i = 0; i < frames; ++i) {
    if (kind == FrameKind::Floor) {
      clearScreen(FloorClearColour);
      presentFrame();
    } else {
      advanceBlades();
      drawDialFrame(kind == FrameKind::DialWithLamp);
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

// Two frames back to back, then the sleep: the gauge's cycle with the link up. The second
// frame's drawing and present are timed apart.
void runPairs(FrameKind kind, int pairs, KindResult& result) {
  for (int i = 0; i < pairs; ++i) {
    drainMessages();
    if (kind != FrameKind::Floor) advanceBlades();
    drawPart(kind);
    presentFrame();
    const std::int64_t start = nowTicks();
    drawPart(kind);
    const std::int64_t drawn = nowTicks();
    presentFrame();
    const std::int64_t presented = nowTicks();
    result.pairDraw.push_back(ticksToMicros(drawn - start));
    result.pairPresent.push_back(ticksToMicros(presented - drawn));
    sleepMs(10);
  }
}

std::string key(FrameKind kind, const char* what) { return std::string(kindName(kind)) + "_" + what; }

}  // namespace

int runFrameBench(const Options& options) {
  ResultFile out(options.text("--out"));
  const int tightFrames = static_cast<int>(options.number("--frames", 1000));
  const int pacedFrames = static_cast<int>(options.number("--paced", 200));
  const int rounds = static_cast<int>(options.number("--rounds", 3));

  // The gauge's start-up steps, each timed: where start-up time goes.
  std::int64_t step = nowTicks();
  auto lap = [&](const char* name) {
    const std::int64_t now = nowTicks();
    out.put((std::string("startup_") + name + "_us").c_str(), ticksToMicros(now - step));
    step = now;
  };
  registerPngDecoder();
  startDisplayLibrary();
  lap("display_library");
  HWND window = openGaugeWindow("Vek bench", 0, 0);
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

  const FrameKind kinds[] = {FrameKind::Dial, FrameKind::DialWithLamp, FrameKind::Floor};
  KindResult results[3];
  // Warm-up: the first frames pay for shaders and textures reaching the device.
  for (FrameKind kind : kinds) {
    KindResult discard;
    runTight(kind, 50, discard);
  }
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 3; ++k) runTight(kinds[k], tightFrames, results[k]);
    for (int k = 0; k < 3; ++k) runPaced(kinds[k], pacedFrames, results[k]);
    for (int k = 0; k < 3; ++k) runPairs(kinds[k], pacedFrames / 2, results[k]);
  }
  for (int k = 0; k < 3; ++k) {
    const KindResult& r = results[k];
    const double frames = r.tightFrames;
    out.put(key(kinds[k], "tight_wall_us").c_str(), r.tightWallMicros / frames);
    out.put(key(kinds[k], "tight_process_cpu_us").c_str(), r.tightProcessCpuMicros / frames);
    out.put(key(kinds[k], "tight_thread_cpu_us").c_str(), r.tightThreadCpuMicros / frames);
    out.put(key(kinds[k], "paced_frame_us").c_str(), percentile(r.pacedFrame, 0.5));
    out.put(key(kinds[k], "paced_draw_us").c_str(), percentile(r.pacedDraw, 0.5));
    out.put(key(kinds[k], "paced_present_us").c_str(), percentile(r.pacedPresent, 0.5));
    out.put(key(kinds[k], "paced_frame_p99_us").c_str(), percentile(r.pacedFrame, 0.99));
    out.put(key(kinds[k], "pair_draw_us").c_str(), percentile(r.pairDraw, 0.5));
    out.put(key(kinds[k], "pair_present_us").c_str(), percentile(r.pairPresent, 0.5));
  }
  out.put("frames", results[0].tightFrames);
  return 0;
}
