// mirror.exe's log: one line per event, safe from any thread. A line is queued and written by a
// thread of the log's own, so no caller ever waits on the output: a console whose window has a
// selection in it stops writes until the selection ends, and the network loop and the exchanges
// must go on meanwhile. The queue is bounded; lines that find it full are counted and the count
// is logged once there is room. Never given the key.
#pragma once

#include <string>

namespace MirrorLog {

// Empty path: standard output. False when the file can't be written.
bool open(const std::string& path);
void line(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// Writes out what is queued, waiting at most about a second.
void close();

}  // namespace MirrorLog
