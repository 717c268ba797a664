// Sleeps with the system timer resolution raised to 1 ms for the length of the sleep, so that
// short sleeps last about as long as asked rather than a whole default timer tick. The one place
// the programs here raise it: a loop that needs short pauses sleeps through this.
#pragma once

void sleepMs(unsigned milliseconds);
