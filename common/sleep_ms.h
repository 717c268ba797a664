// Sleeps with the system timer resolution raised to 1 ms for the length of the sleep, so that
// short sleeps last about as long as asked rather than a whole default timer tick.
#pragma once

void sleepMs(unsigned milliseconds);
