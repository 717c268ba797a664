// The number readers every program's options go through, and what a reader with commands says
// about a command line it refuses.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "command_line/command_line.h"

using namespace CommandLine;

TEST(CommandLine, ReadsWholeNumbersOnly) {
  struct Case {
    std::string text;
    bool ok;
    std::uint64_t value;
  } unsignedCases[] = {
      {"0", true, 0},           {"4294967295", true, 0xFFFFFFFFu}, {"0x1F90", true, 8080}, {"0XfF", true, 255},
      {"010", true, 10},        {"4294967296", false, 0},          {"", false, 0},         {"0x", false, 0},
      {"-1", false, 0},         {"+1", false, 0},                  {" 1", false, 0},       {"1 ", false, 0},
      {"1.0", false, 0},        {"0x-1", false, 0},                {"0x 1", false, 0},     {"12abc", false, 0},
      {"99999999999999999999999", false, 0},
  };
  for (const Case& c : unsignedCases) {
    std::uint64_t value = 7;
    EXPECT_EQ(readUnsigned(c.text, 0xFFFFFFFFu, value), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : 7u) << c.text;
  }

  struct SignedCase {
    std::string text;
    bool ok;
    std::int64_t value;
  } signedCases[] = {
      {"-5", true, -5}, {"0", true, 0},     {"100", true, 100}, {"-100", true, -100}, {"101", false, 0},
      {"-101", false, 0}, {"--5", false, 0}, {"-", false, 0},   {"0x10", false, 0},   {"5-", false, 0},
  };
  for (const SignedCase& c : signedCases) {
    std::int64_t value = 7;
    EXPECT_EQ(readInteger(c.text, -100, 100, value), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : 7) << c.text;
  }
  std::int64_t least = 0;
  EXPECT_TRUE(readInteger("-9223372036854775808", INT64_MIN, INT64_MAX, least));
  EXPECT_EQ(least, INT64_MIN);
  EXPECT_FALSE(readInteger("9223372036854775808", INT64_MIN, INT64_MAX, least));

  double number = 7.0;
  EXPECT_TRUE(readDouble("-2.5e3", number));
  EXPECT_EQ(number, -2500.0);
  for (const char* bad : {"", " 1", "1 ", "1x", "nan", "inf", "1e999", "fast"}) {
    EXPECT_FALSE(readDouble(bad, number)) << bad;
  }
  EXPECT_EQ(number, -2500.0);
}

// A program with commands: one is needed, a word that is none is named, and an option of
// another command is named as that command's.
TEST(CommandLine, NamesWhatItRefuses) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string text;
  } cases[] = {
      {{}, Outcome::Refused, "say sample or close"},
      {{"--bogus"}, Outcome::Refused, "unknown option --bogus"},
      {{"sampel"}, Outcome::Refused, "unknown command sampel (say sample or close)"},
      {{"sample", "--every"}, Outcome::Refused, "--every needs a value"},
      {{"sample", "--every", "-3"}, Outcome::Refused, "bad value for --every: \"-3\" (a whole number from 1 to 60)"},
      {{"sample", "--every", "0x10"}, Outcome::Refused, "bad value for --every"},
      {{"sample", "--title", "x"}, Outcome::Refused, "unknown option --title for sample (an option of close)"},
      {{"sample", "5"}, Outcome::Refused, "unexpected argument 5"},
      {{"close"}, Outcome::Refused, "--title is required"},
      {{"close", "--title", "T", "sample"}, Outcome::Refused, "unexpected argument sample"},
      {{"sample", "--every", "60", "--every", "2"}, Outcome::Run, ""},
      {{"close", "--help"}, Outcome::Help, "--title TITLE"},
  };
  for (const Case& c : cases) {
    Reader reader("watch", "Watches things.");
    int every = 1;
    std::string title;
    reader.command("sample", "take samples")
        .value("--every", "N", integerInto(every, 1, 60), "seconds between samples");
    reader.command("close", "close a window").value("--title", "TITLE", textInto(title), "its title").required();
    const Parsed parsed = reader.parse(c.args);
    const std::string line = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_EQ(parsed.outcome, c.outcome) << line << " -> " << parsed.text;
    EXPECT_NE(parsed.text.find(c.text), std::string::npos) << line << " -> " << parsed.text;
    if (parsed.outcome == Outcome::Run) {
      EXPECT_EQ(every, 2);
      EXPECT_EQ(reader.chosenCommand(), "sample");
    }
  }
}

// A word starting with "/" is a path, not an option, even where CLI11 would read "/name" as one
// (its Windows builds do by default), in a program's reader and in its commands'.
TEST(CommandLine, TakesWordsStartingWithASlashAsWords) {
  Reader reader("keep", "Keeps a file.");
  std::string path;
  Reader& put = reader.command("put", "put a file");
  put.value("FILE", "", textInto(path), "the file").required();
  reader.cli().allow_windows_style_options(true);
  put.cli().allow_windows_style_options(true);
  const Parsed parsed = reader.parse({"put", "/tmp/vek/mirror.key"});
  EXPECT_EQ(parsed.outcome, Outcome::Run) << parsed.text;
  EXPECT_EQ(path, "/tmp/vek/mirror.key");
}

// --version prints the line it was given to standard output and ends with 0, as --help does; a
// reader not given one refuses the option like any unknown one.
TEST(CommandLine, PrintsTheVersionAndEndsWithZero) {
  Reader reader("watch", "Watches things.");
  reader.version("watch.exe 2.50");
  const Parsed parsed = reader.parse({"--version"});
  ASSERT_EQ(parsed.outcome, Outcome::Version) << parsed.text;
  testing::internal::CaptureStdout();
  const int code = finish(parsed, "watch");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "watch.exe 2.50\n");
  EXPECT_EQ(code, 0);

  Reader plain("plain", "Does nothing.");
  const Parsed refused = plain.parse({"--version"});
  EXPECT_EQ(refused.outcome, Outcome::Refused);
  EXPECT_EQ(refused.text, "unknown option --version");
}
