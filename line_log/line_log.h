// The one line logger of the programs here (mirror.exe's log, the stand-in's report): one line
// per event, from any thread, to a file made anew (shared for reading, so that the log can be read
// while the program runs) or to standard output. Either each line is written before line()
// returns (a test that reads the log sees it as soon as it happened), or lines are queued and
// written by a thread of the log's own, so that no caller ever waits on the output: a console
// whose window has a selection in it stops writes until the selection ends. The queue is bounded;
// lines that find it full are counted and the count is logged once there is room. Windows only.
#pragma once

#include <string>

namespace LineLog {

enum class Writes { AtOnce, Queued };

// Empty path: standard output. False when the file can't be written.
bool open(const std::string& path, Writes writes);
// One line; the line end is added.
void line(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// Writes out what is queued, waiting at most about a second.
void close();

}  // namespace LineLog
