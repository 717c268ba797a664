/*
 * Runs settings text through a reader and a writer and compares the results with values and text
 * spelled out by hand. Most tests are tables: a loop feeds each row to readSettingsText,
 * writeSettingsText or both. The checks don't stop at a failure, so one bad row still lets the
 * later ones run, and the row's label or text is printed to identify it. Everything happens on
 * strings in memory, and the tests share only constant text and a small builder, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "settings/settings_text.h"

namespace {

// Rows are filled by position, so swapping windowX and windowY here would still compile and
// silently change what the rows mean. light is the value after reduction to a signed byte: a text
// saying 200 is listed as -56 (200 - 256).
struct ReadCase {
  const char* what;
  std::string text;
  int light;
  std::int32_t windowX;
  std::int32_t windowY;
};

// A group with PosWindowX set to the given value text, light and PosWindowY at 3 and 4.
std::string withWindowX(std::string_view valueText) {
  return "[system]\r\nlight = 3\r\nPosWindowX = " + std::string(valueText) + "\r\nPosWindowY = 4\r\n";
}

// light defaults to 1, not 0, which lets a row tell a missing key (1) from a value without digits
// (0).
const std::string Defaults = "[system]\r\nlight = 1\r\nPosWindowX = 0\r\nPosWindowY = 0\r\n";

}  // namespace

TEST(SettingsText, ReadsTheFileAsTheRulesSay) {
  // An unclosed header takes its name up to the line end, so a trailing blank there spoils the
  // match. Only the first equals sign separates key from value: "light = =5" has the value "=5",
  // which starts with no number and gives 0, not the default 1.
  const ReadCase cases[] = {
      {"empty text", "", 1, 0, 0},
      {"as written", "[system]\r\nlight = -56\r\nPosWindowX = -300\r\nPosWindowY = 85\r\n", -56, -300, 85},
      {"keys in any order", "[system]\nPosWindowY=7\nPosWindowX=6\nlight=5\n", 5, 6, 7},
      {"missing keys take defaults", "[system]\r\nPosWindowY = 9\r\n", 1, 0, 9},
      {"no system group", "[other]\r\nlight = 5\r\nPosWindowX = 6\r\n", 1, 0, 0},
      {"capitals in group and key", "[SYSTEM]\r\nLIGHT=5\r\n", 5, 0, 0},
      {"mixed case", "[SyStEm]\r\nposwindowx = 12\r\n", 1, 12, 0},
      {"blanks inside the brackets", "[ system ]\r\nlight = 5\r\nPosWindowX = 6\r\n", 1, 0, 0},
      {"tab inside the brackets", "[system\t]\r\nlight = 5\r\n", 1, 0, 0},
      {"no closing bracket", "[system\r\nlight = 5\r\n", 5, 0, 0},
      {"no closing bracket, trailing blank", "[system \r\nlight = 5\r\n", 1, 0, 0},
      {"note after the bracket", "[system] ; the gauge\r\nlight = 5\r\n", 5, 0, 0},
      {"text after the bracket", "[system]tail]\r\nlight = 5\r\n", 5, 0, 0},
      {"indented header and keys", "  \t[system]\r\n\t light = 5\r\n   PosWindowX = 6\r\n", 5, 6, 0},
      {"key with trailing blanks", "[system]\r\nlight \t = 5\r\n", 5, 0, 0},
      {"blank inside a key", "[system]\r\nli ght = 5\r\n", 1, 0, 0},
      {"key before the first header", "light = 5\r\n[system]\r\nPosWindowX = 6\r\n", 1, 6, 0},
      {"comment line", "[system]\r\n;light = 5\r\n", 1, 0, 0},
      {"indented comment line", "[system]\r\n  ; light = 5\r\nlight = 6\r\n", 6, 0, 0},
      {"number sign is a key", "[system]\r\n#light = 5\r\n", 1, 0, 0},
      {"first light counts", "[system]\r\nlight = 5\r\nlight = 6\r\n", 5, 0, 0},
      {"first of two system groups", "[system]\r\nlight = 5\r\n[System]\r\nlight = 6\r\nPosWindowX = 7\r\n",
       5, 0, 0},
      {"system group after another", "[a]\r\nlight = 5\r\n[system]\r\nPosWindowX = 6\r\n[b]\r\nPosWindowY = 7\r\n",
       1, 6, 0},
      {"LF only", "[system]\nlight = 5\nPosWindowX = 6\nPosWindowY = 7\n", 5, 6, 7},
      {"CR only", "[system]\rlight = 5\rPosWindowX = 6\rPosWindowY = 7\r", 5, 6, 7},
      {"runs of line ends", "\r\n\r\r\n\n[system]\n\n\r\rlight = 5\r\n\r\n\r\n", 5, 0, 0},
      {"no final line end", "[system]\r\nPosWindowY = 7", 1, 0, 7},
      {"bare key does not take the next line", "[system]\nPosWindowX\nPosWindowY = 9\n", 1, 0, 9},
      {"byte-order mark", "\xEF\xBB\xBF[system]\r\nlight = 5\r\n", 5, 0, 0},
      {"byte-order mark only once", "\xEF\xBB\xBF\xEF\xBB\xBF[system]\r\nlight = 5\r\n", 1, 0, 0},
      {"further equals signs belong to the value", "[system]\r\nlight = =5\r\nPosWindowX == 6\r\n", 0, 0, 0},
      {"empty key", "[system]\r\n= 5\r\n", 1, 0, 0},
      {"bytes above 127 compare exactly", "[syst\xC9m]\r\nlight = 5\r\n", 1, 0, 0},
      {"light 200", "[system]\r\nlight = 200\r\n", -56, 0, 0},
      {"light 255", "[system]\r\nlight = 255\r\n", -1, 0, 0},
      {"light 256", "[system]\r\nlight = 256\r\n", 0, 0, 0},
      {"light -129", "[system]\r\nlight = -129\r\n", 127, 0, 0},
      {"light -128", "[system]\r\nlight = -128\r\n", -128, 0, 0},
      {"light 127", "[system]\r\nlight = 127\r\n", 127, 0, 0},
      {"light with no digit is 0", "[system]\r\nlight = on\r\n", 0, 0, 0},
  };
  for (const ReadCase& c : cases) {
    const Settings s = readSettingsText(c.text);
    // All three values are checked on every row, so a row also shows which keys were ignored. With
    // two system groups, the 7 in the second must leave windowX at 0.
    EXPECT_EQ(s.light, c.light) << c.what;
    EXPECT_EQ(s.windowX, c.windowX) << c.what;
    EXPECT_EQ(s.windowY, c.windowY) << c.what;
  }
}

TEST(SettingsText, ReadsAValueAsPercentDDoes) {
  // Reading is in base ten and stops at the first character that doesn't fit: "010" is 10, not
  // octal 8, and "0x10" stops at the x with 0. A sign counts only with a digit right behind it, so
  // "- 5" gives 0.
  const struct {
    const char* valueText;
    std::int32_t windowX;
  } cases[] = {
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"010", 10},
      {"0x10", 0},
      {"+7", 7},
      {"3.9", 3},
      {"-40", -40},
      {"15 ; note", 15},
      {"-", 0},
      {"+", 0},
      {"- 5", 0},
      {"--5", 0},
      {"5 6", 5},
      {"\v\f8", 8},  // "%d" skips these as white space too
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"00000000000000000000000000000042", 42},
  };
  // The quotes in the message make an empty value or one of blanks visible.
  for (const auto& c : cases) {
    EXPECT_EQ(readSettingsText(withWindowX(c.valueText)).windowX, c.windowX) << '"' << c.valueText << '"';
  }
  // A bare key with no equals sign reads as an empty value.
  EXPECT_EQ(readSettingsText("[system]\r\nlight = 3\r\nPosWindowX\r\n").windowX, 0);
}

// Numbers beyond the 32-bit range saturate to the nearest limit; light is then reduced to its
// low byte like any other value (the largest int32 is ...FF, the smallest ...00).
TEST(SettingsText, NumbersBeyondThirtyTwoBitsSaturate) {
  // Wrapping would land on the wrong side at the limits: 2147483648 would become -2147483648. The
  // fifty-digit rows are too long for a 64-bit accumulator as well.
  const struct {
    const char* valueText;
    std::int32_t windowX;
  } cases[] = {
      {"2147483648", 2147483647},
      {"4294967296", 2147483647},   // 2^32: would wrap to 0
      {"4294967297", 2147483647},   // would wrap to 1
      {"-2147483649", -2147483647 - 1},
      {"-4294967296", -2147483647 - 1},
      {"18446744073709551617", 2147483647},  // 2^64 + 1: would wrap a 64-bit counter to 1
      {"99999999999999999999999999999999999999999999999999", 2147483647},
      {"-99999999999999999999999999999999999999999999999999", -2147483647 - 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readSettingsText(withWindowX(c.valueText)).windowX, c.windowX) << c.valueText;
  }
  // Saturation has to come before the reduction to a byte: 2147483647 ends in FF, giving -1,
  // whereas reducing the original number directly would give 200, hence -56.
  EXPECT_EQ(readSettingsText("[system]\nlight = 4294967496\n").light, -1);  // 2^32 + 200
  EXPECT_EQ(readSettingsText("[system]\nlight = -4294967296\n").light, 0);
}

TEST(SettingsText, WritesExactlyTheFourLines) {
  Settings defaults;
  // Only light is set, so this also expects a new Settings to hold 0 for both positions.
  defaults.light = 1;
  EXPECT_EQ(writeSettingsText(defaults), Defaults);
  // 10 + 11 + 16 + 16 bytes, line ends included. Counted by hand, it also catches a slip in
  // Defaults itself.
  EXPECT_EQ(writeSettingsText(defaults).size(), 53u);

  Settings negative;
  negative.light = -56;
  negative.windowX = -300;
  negative.windowY = 85;
  EXPECT_EQ(writeSettingsText(negative),
            "[system]\r\nlight = -56\r\nPosWindowX = -300\r\nPosWindowY = 85\r\n");

  Settings extremes;
  extremes.light = -128;
  // Written as a subtraction because 2147483648 doesn't fit a 32-bit int, and the minus sign would
  // be applied only afterwards.
  extremes.windowX = -2147483647 - 1;
  extremes.windowY = 2147483647;
  EXPECT_EQ(writeSettingsText(extremes),
            "[system]\r\nlight = -128\r\nPosWindowX = -2147483648\r\nPosWindowY = 2147483647\r\n");
}

// What one run does to a file: read it, write back what was read.
TEST(SettingsText, ReadThenWriteKeepsTheValuesAndDropsTheRest) {
  // In the hand-made row the mark, the notes, the other group and "#x" vanish, key names return to
  // their standard spelling, "-7 px" becomes -7 and the absent PosWindowX is written out as 0.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", Defaults},
      {Defaults, Defaults},
      {"\xEF\xBB\xBF; made by hand\n[other]\nkey = 1\n\n[SYSTEM]\nLIGHT=5\n#x = 2\nposwindowy = -7 px\n",
       "[system]\r\nlight = 5\r\nPosWindowX = 0\r\nPosWindowY = -7\r\n"},
      {"[system]\r\nlight = 200\r\n", "[system]\r\nlight = -56\r\nPosWindowX = 0\r\nPosWindowY = 0\r\n"},
      {"[system]\r\nlight = 256\r\n", "[system]\r\nlight = 0\r\nPosWindowX = 0\r\nPosWindowY = 0\r\n"},
      {"[system]\r\nlight = -129\r\n", "[system]\r\nlight = 127\r\nPosWindowX = 0\r\nPosWindowY = 0\r\n"},
      {"[system]\rPosWindowX = -300\rPosWindowY = -99999\r",
       "[system]\r\nlight = 1\r\nPosWindowX = -300\r\nPosWindowY = -99999\r\n"},
  };
  for (const auto& c : cases) {
    const std::string once = writeSettingsText(readSettingsText(c.in));
    EXPECT_EQ(once, c.out) << c.in;
    // A second pass must change nothing, or the file would drift from run to run: 200 becomes -56
    // once, and -56 then stays -56.
    EXPECT_EQ(writeSettingsText(readSettingsText(once)), once) << "second run of " << c.in;
  }
}
