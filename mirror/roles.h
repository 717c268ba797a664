// The two roles of mirror.exe. Each runs until the process is ended (the mirror also when its
// window is closed) and returns the exit code.
#pragma once

#include <cstdint>
#include <vector>

#include "mirror/mirror_options.h"

namespace Mirror {

int runSource(const Options& options, const std::vector<std::uint8_t>& key);
int runMirror(const Options& options, const std::vector<std::uint8_t>& key);

}  // namespace Mirror
