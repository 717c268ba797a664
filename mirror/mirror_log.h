// mirror.exe's log: the one line logger (line_log/line_log.h) with every line queued, a file's
// too, so that no caller ever waits on the output: the network loop and the exchanges must go on
// while a console holds its writes. Never given the key.
#pragma once

#include <string>

namespace MirrorLog {

// Empty path: standard output. False when the file can't be written.
bool open(const std::string& path);
// One line; the line end is added.
void line(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// Writes out what is queued, waiting at most about a second.
void close();

}  // namespace MirrorLog
