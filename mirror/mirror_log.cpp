#include "mirror/mirror_log.h"

#include <cstdarg>

#include "line_log/line_log.h"

namespace MirrorLog {
namespace {

// Up to this many lines wait for the output; lines past them are dropped and counted.
constexpr LineLog::Setup Queue{256, LineLog::Disk::Queued, "log lines dropped: the log fell behind"};

// Never destroyed: the roles' threads may still log while the process ends.
LineLog::Log& log = *new LineLog::Log;

}  // namespace

bool open(const std::string& path) { return path.empty() ? log.openStandardOutput(Queue) : log.openFile(path, Queue); }

void line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  log.lineV(format, args);
  va_end(args);
}

void close() { log.drain(1000); }

}  // namespace MirrorLog
