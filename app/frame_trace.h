// Frame trace of the traced gauge build (vek_traced.exe): one line per presented frame with the
// time, the dial angle and whether the lamp was drawn, for benchmarks and fault tests; a line at
// the start of each drawing cycle, so every frame's place in its cycle is known; and a line when
// the settings are about to be written. The gauge itself (vek.exe) has no trace and reads no
// environment.
#pragma once

// Starts tracing into the file named by VEK_FRAME_TRACE, if set.
void startFrameTrace();

// "cycle MICROSECONDS CONNECTED": a drawing cycle starts, with the link state it took.
void traceCycle(bool connected);

// "save MICROSECONDS": the loop has ended and the settings are about to be written.
void traceSave();

// Writes out and closes the trace: the gauge ends without the C runtime's own clean-up.
void stopFrameTrace();
