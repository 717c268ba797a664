/*
 * Blocks the calling thread, pairing the timer request with its release.
 */
#include "common/sleep_ms.h"

#include <windows.h>
#include <mmsystem.h>

void sleepMs(unsigned milliseconds) {
  timeBeginPeriod(1);
  Sleep(milliseconds);
  timeEndPeriod(1);
}
