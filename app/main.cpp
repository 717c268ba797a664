// Vek's entry point: start-up in a fixed order, the two-frame drawing cycle until the window is
// asked to close, then shutdown. Always ends with exit code 0.
//
// The main thread owns the window, the display surface, the sprites, the settings and the
// dial's angle. While the gauge runs it never takes linkLock and never waits for a link worker;
// only at exit does it ask the workers to stop and close the link, waiting a bounded time,
// after it has released everything it drew with.
#include <windows.h>

#include "app/frame_trace.h"
#include "app/gauge_window.h"
#include "version/version.h"
#include "common/link_lock.h"
#include "common/link_state.h"
#include "common/settings.h"
#include "common/sleep_ms.h"
#include "dial/dial_angle.h"
#include "dial/dial_frame.h"
#include "dial/dial_sprites.h"
#include "display/display.h"
#include "settings/settings_file.h"
#include "simlink/link_workers.h"

namespace {

constexpr const char* GaugeTitle = "Vek" VEK_VERSION_TEXT;
constexpr unsigned CycleSleepMs = 10;
constexpr unsigned ShutdownWaitMs = 250;

// Windows-1252 text of the only message the gauge ever shows.
constexpr const char* DisplayErrorCaption = "Erreur";
constexpr const char* DisplayErrorText = "Impossible d'ouvrir un \xE9" "cran dans la fen\xEAtre!";

Settings settings;

// The box is modal to the gauge: owned by it when it has the foreground, otherwise the gauge
// is disabled while the box shows.
void showDisplayError(HWND window) {
  if (GetForegroundWindow() == window) {
    MessageBoxA(window, DisplayErrorText, DisplayErrorCaption, 0);
    return;
  }
  EnableWindow(window, FALSE);
  MessageBoxA(nullptr, DisplayErrorText, DisplayErrorCaption, 0);
  EnableWindow(window, TRUE);
}

// Releases the sprites, the surface and its device, then the window and Direct3D. Under Wine
// a process that exits with a live device can deadlock in its exit (Direct3D's rendering
// thread ended while holding a lock) and be killed by Wine's watchdog.
void closeDisplay(HWND window) {
  dialSprites = DialSprites{};
  closeSurface();
  destroyGaugeWindow(window);
  stopDisplayLibrary();
}

// Ends the process with exit code 0 once everything is written and let go. Returning from
// WinMain would end it through ExitProcess, which under Wine tells the Wine server the process
// is gone and only then runs the exit handlers of the Unix libraries behind Direct3D (Mesa's,
// libGL's); the server kills a process still there half a second later, and on a busy machine
// those handlers can take longer, so the gauge ended with SIGKILL now and then. Terminating
// skips them, and there is nothing left for them to do: the settings file is written and
// closed, the device released, the window destroyed and the link closed.
[[noreturn]] void endGauge() {
#ifdef VEK_FRAME_TRACE
  stopFrameTrace();
#endif
  TerminateProcess(GetCurrentProcess(), 0);
  ExitProcess(0);  // not reached
}

void runMainLoop(HWND window) {
  for (;;) {
    const LinkSnapshot link = takeLinkSnapshot();
#ifdef VEK_FRAME_TRACE
    traceCycle(link.connected);
#endif
    if (link.connected) {
      ensurePollWorker();
      drawDialFrame(false);
    } else {
      stopPollWorker();
      drawDialFrame(true);
      sleepMs(CycleSleepMs);
    }

    const GaugeEvent event = nextWindowEvent();
    int x = 0;
    int y = 0;
    // The settings keep the last place the window had on screen, never where minimising or
    // maximising put it.
    if (event == GaugeEvent::Moved && gaugeWindowPlace(window, x, y)) {
      settings.windowX = x;
      settings.windowY = y;
    }

    updateDialAngle(takeLinkSnapshot());
    drawDialFrame(false);
    sleepMs(CycleSleepMs);
    if (event == GaugeEvent::CloseRequest) return;
  }
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
#ifdef VEK_FRAME_TRACE
  startFrameTrace();
#endif
  createLinkLock();
  startConnectionWorker();  // from here on the link may come up at any moment
  registerPngDecoder();
  startDisplayLibrary();  // a library that did not start makes openDialSurface fail

  loadSettings(settings);

  HWND window = openGaugeWindow(GaugeTitle, settings.windowX, settings.windowY);
  if (!window) {
    shutDownLinkWorkers(ShutdownWaitMs);
    endGauge();  // nothing can be shown; leave the settings file as it is
  }
  colourGaugeWindow(window);
  if (!openDialSurface(window)) {
    showDisplayError(window);
    destroyGaugeWindow(window);
    stopDisplayLibrary();
    shutDownLinkWorkers(ShutdownWaitMs);
    endGauge();  // the settings file is not touched on this path
  }
  makeGaugeWindowTopmost(window);
  dialSprites = loadDialSprites();

  runMainLoop(window);
#ifdef VEK_FRAME_TRACE
  traceSave();
#endif
  saveSettings(settings);
  closeDisplay(window);
  // Close the link so its request block and global atom go now, not with the process; a
  // worker stuck in an exchange with a stalled server holds this up a fraction of a second.
  shutDownLinkWorkers(ShutdownWaitMs);
  endGauge();
}
