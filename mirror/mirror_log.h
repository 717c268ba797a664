// mirror.exe's log: one line per event, written at once (a test or an operator reading the file
// sees it as it happens), safe from any thread. Never given the key.
#pragma once

#include <string>

namespace MirrorLog {

// Empty path: standard output. False when the file can't be written.
bool open(const std::string& path);
void line(const char* format, ...);

}  // namespace MirrorLog
