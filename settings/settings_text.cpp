// Reading rules, in short: a UTF-8 byte-order mark is skipped; any run of CR and LF ends a line;
// leading spaces and tabs are skipped; ";" starts a comment line; "[" starts a group header
// whose name runs to the first "]" or the line end; every other line is "key = value" (or a bare
// key). Only the first group named "system" counts, and in it the first line of each key. Names
// compare case-blind for ASCII letters only, so the result never depends on a locale.
#include "settings/settings_text.h"

#include <cstdint>
#include <cstdio>
#include <limits>

namespace {

constexpr std::string_view GroupName = "system";
constexpr std::string_view LightKey = "light";
constexpr std::string_view WindowXKey = "PosWindowX";
constexpr std::string_view WindowYKey = "PosWindowY";

constexpr std::int32_t LightDefault = 1;
constexpr std::int32_t WindowXDefault = 0;
constexpr std::int32_t WindowYDefault = 0;

constexpr std::string_view Utf8Bom = "\xEF\xBB\xBF";

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::string_view skipLeadingBlanks(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  return s.substr(i);
}

std::string_view dropTrailingBlanks(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && isBlank(s[n - 1])) --n;
  return s.substr(0, n);
}

// The value text read as "%d" reads it: white space skipped, an optional sign, then decimal
// digits up to the first other character; 0 when no digit follows. A number beyond the 32-bit
// range saturates to the nearest limit, as strtol does. The magnitude is counted in 64 bits
// and stops growing once past the limit, so no digit string can overflow.
std::int32_t readDecimal(std::string_view text) {
  std::size_t i = 0;
  // "%d" skips the C locale's white space; spaces and tabs are already gone, \v and \f remain.
  while (i < text.size() && (isBlank(text[i]) || text[i] == '\v' || text[i] == '\f')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  constexpr std::uint64_t Beyond = std::uint64_t{1} << 32;  // larger than either limit's size
  std::uint64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (magnitude > Beyond) magnitude = Beyond;
  }
  constexpr std::int64_t Min = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t Max = std::numeric_limits<std::int32_t>::max();
  std::int64_t value = negative ? -static_cast<std::int64_t>(magnitude)
                                : static_cast<std::int64_t>(magnitude);
  if (value < Min) value = Min;
  if (value > Max) value = Max;
  return static_cast<std::int32_t>(value);
}

// The low 8 bits of v as a two's-complement byte: ((v + 128) mod 256) - 128.
std::int8_t lowByte(std::int32_t v) {
  const int low = static_cast<int>(static_cast<std::uint32_t>(v) & 0xFFu);
  return static_cast<std::int8_t>(low >= 128 ? low - 256 : low);
}

// One key of the group: found once, at its first line.
struct KeyRead {
  std::string_view key;
  std::int32_t value;
  bool found;
};

}  // namespace

Settings readSettingsText(std::string_view text) {
  if (text.substr(0, Utf8Bom.size()) == Utf8Bom) text.remove_prefix(Utf8Bom.size());

  KeyRead keys[] = {
      {LightKey, LightDefault, false},
      {WindowXKey, WindowXDefault, false},
      {WindowYKey, WindowYDefault, false},
  };
  enum class Place { BeforeGroup, InGroup, AfterGroup } place = Place::BeforeGroup;

  std::size_t pos = 0;
  while (pos < text.size() && place != Place::AfterGroup) {
    while (pos < text.size() && isLineEnd(text[pos])) ++pos;
    std::size_t end = pos;
    while (end < text.size() && !isLineEnd(text[end])) ++end;
    const std::string_view line = skipLeadingBlanks(text.substr(pos, end - pos));
    pos = end;

    if (line.empty() || line.front() == ';') continue;

    if (line.front() == '[') {
      const std::string_view rest = line.substr(1);
      const std::string_view name = rest.substr(0, rest.find(']'));
      if (place == Place::InGroup) {
        place = Place::AfterGroup;  // only the first "system" group counts
      } else if (sameName(name, GroupName)) {
        place = Place::InGroup;
      }
      continue;
    }

    if (place != Place::InGroup) continue;  // keys before the first header belong to no group

    const std::size_t equals = line.find('=');
    const std::string_view key = dropTrailingBlanks(line.substr(0, equals));
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view{} : skipLeadingBlanks(line.substr(equals + 1));
    for (KeyRead& k : keys) {
      if (!k.found && sameName(key, k.key)) {
        k.value = readDecimal(value);
        k.found = true;
      }
    }
  }

  Settings settings;
  settings.light = lowByte(keys[0].value);
  settings.windowX = keys[1].value;
  settings.windowY = keys[2].value;
  return settings;
}

std::string writeSettingsText(const Settings& settings) {
  // At most 76 bytes: the longest line is "PosWindowX = -2147483648" and its CR LF, 26 bytes.
  char buffer[128];
  const int length = std::snprintf(buffer, sizeof buffer,
                                   "[system]\r\nlight = %i\r\nPosWindowX = %i\r\nPosWindowY = %i\r\n",
                                   static_cast<int>(settings.light), static_cast<int>(settings.windowX),
                                   static_cast<int>(settings.windowY));
  return std::string(buffer, static_cast<std::size_t>(length));
}
