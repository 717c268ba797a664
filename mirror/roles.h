// The two roles of mirror.exe. Each runs until the process is ended (the mirror also when its
// window is closed) and returns the exit code. `key` is the key file's bytes.
#pragma once

#include "mirror/connection.h"
#include "mirror/mirror_options.h"

namespace Mirror {

int runSource(const Options& options, const Key& key);
int runMirror(const Options& options, const Key& key);

}  // namespace Mirror
