// Fuzzes the settings reader with arbitrary file contents. Besides the sanitizers' checks it
// asserts the round trip a run makes: what is read, written and read again is the same, and
// the written text is one of the four-line files (at most 76 bytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "settings/settings_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Settings read = readSettingsText(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string written = writeSettingsText(read);
  const Settings again = readSettingsText(written);
  if (again.light != read.light || again.windowX != read.windowX || again.windowY != read.windowY) std::abort();
  if (written.size() < 53 || written.size() > 76 || writeSettingsText(again) != written) std::abort();
  return 0;
}
