// mirror.exe's log: the one line logger (line_log/line_log.h) with its lines queued, so that no
// caller ever waits on the output: the network loop and the exchanges must go on while a console
// holds its writes. Never given the key.
#pragma once

#include <string>

#include "line_log/line_log.h"

namespace MirrorLog {

// Empty path: standard output. False when the file can't be written.
inline bool open(const std::string& path) { return LineLog::open(path, LineLog::Writes::Queued); }
using LineLog::close;
using LineLog::line;

}  // namespace MirrorLog
