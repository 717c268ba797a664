// The settings file "Tarnivo.ini" in the process's current working directory: read once at
// start-up, replaced once at a normal exit. Neither operation reports anything; a file that
// can't be read gives the defaults, and a file that can't be replaced keeps its content.
#pragma once

#include "common/settings.h"

// Sets all three fields from the file; whatever the file lacks (or the whole file, when it
// can't be opened or read) takes its default.
void loadSettings(Settings& settings);

// Replaces the file with the four lines built from settings, keeping an existing file's
// attributes and security. The new text is written whole to a file beside it first, so an
// existing file is either replaced whole or left as it was; only where no new file can be
// created beside it is the existing file written in place.
void saveSettings(const Settings& settings);
