// Reading a whole file on Windows, shared with any other program that has it open (a log the
// stand-in is still writing, a trace the gauge is still appending to).
#pragma once

#include <optional>
#include <string>

// The file's bytes, or nothing when it can't be opened.
std::optional<std::string> readWholeFile(const std::string& path);
