// The text of the settings file "Tarnivo.ini": how it is read into Settings and how Settings is
// written out. Pure text rules, no file access and no Windows, so they build and are tested
// (and fuzzed) natively; settings_file.h does the file access.
#pragma once

#include <string>
#include <string_view>

#include "common/settings.h"

// Reads the three values from the text of a settings file. Never fails: whatever the text
// lacks takes its default (light 1, PosWindowX 0, PosWindowY 0).
Settings readSettingsText(std::string_view text);

// The whole file as it is written: one group, three keys, CR LF after every line.
std::string writeSettingsText(const Settings& settings);
