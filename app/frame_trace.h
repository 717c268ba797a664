// Frame trace of the traced gauge build (vek_traced.exe): one line per presented frame with the
// time, the dial angle and whether the lamp was drawn, for benchmarks and fault tests. The
// gauge itself (vek.exe) has no trace and reads no environment.
#pragma once

// Starts tracing into the file named by VEK_FRAME_TRACE, if set.
void startFrameTrace();
