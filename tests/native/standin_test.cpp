// The stand-in's speed profiles and command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "version/version.h"
#include "tools/standin/options.h"
#include "tools/standin/speed_profile.h"

using namespace StandIn;

TEST(StandInProfile, InterpolatesHoldsAndLoops) {
  SpeedProfile profile;
  std::string error;
  // The comment line and the blank one are skipped, and leading blanks and tabs separate as well
  // as single spaces do. The first point lies at 2 s, not 0, which leaves a stretch before it to
  // test.
  ASSERT_TRUE(parseProfile("# t s1 s2\n\n2 1000 2000\n  4\t1100 1800\n", profile, error)) << error;
  struct Case { bool loop; double t; double speed1; double speed2; };
  // Before the first point and, without looping, after the last one, the nearest point's speeds
  // hold. Between points each speed is linear: 3 s is halfway from 2 to 4, so speed1 is 1000 + 0.5
  // * 100 = 1050 and speed2 is 2000 - 0.5 * 200 = 1900. When looping, the last point's time is the
  // period, yet 4 s itself still gives the last point; wrapped to 0 it would give 1000 and 2000.
  const Case cases[] = {
      {false, 0.0, 1000, 2000}, {false, 2.0, 1000, 2000}, {false, 3.0, 1050, 1900},
      {false, 4.0, 1100, 1800}, {false, 100.0, 1100, 1800},
      {true, 7.0, 1050, 1900},  // 7 mod 4 = 3
      {true, 4.0, 1100, 1800},
  };
  for (const Case& c : cases) {
    profile.loop = c.loop;
    double speed1 = 0;
    double speed2 = 0;
    speedsAt(profile, c.t, speed1, speed2);
    EXPECT_DOUBLE_EQ(speed1, c.speed1) << c.t;
    EXPECT_DOUBLE_EQ(speed2, c.speed2) << c.t;
  }
  // In order: no points at all (twice), a column too few, a column too many, time running
  // backwards, a negative time, a word for a number, a number with a tail, and a speed that isn't
  // finite.
  for (const char* bad : {"", "# only a comment\n", "1 2\n", "1 2 3 4\n", "2 1 1\n1 1 1\n", "-1 1 1\n",
                          "x 1 1\n", "1x 1 1\n", "0 nan 1\n"}) {
    EXPECT_FALSE(parseProfile(bad, profile, error)) << bad;
  }
}

TEST(StandInProfile, DemoStaysNear2100WithEngineTwoDriftingEitherSide) {
  const SpeedProfile demo = demoProfile();
  // Both start far outside any real difference, so the first sample replaces them.
  double lowest = 1e9;
  double highest = -1e9;
  // A step of 0.25 is exact in binary, so t gathers no rounding error over the 520 samples.
  for (double t = 0; t < 130; t += 0.25) {
    double speed1 = 0;
    double speed2 = 0;
    speedsAt(demo, t, speed1, speed2);
    EXPECT_NEAR(speed1, 2100.0, 5.0);
    lowest = std::min(lowest, speed2 - speed1);
    highest = std::max(highest, speed2 - speed1);
  }
  // Engine two has to get more than 30 below and more than 30 above engine one, while the next
  // pair keeps the drift within 50 either way.
  EXPECT_LT(lowest, -30.0);
  EXPECT_GT(highest, 30.0);
  EXPECT_GT(lowest, -50.0);
  EXPECT_LT(highest, 50.0);
}

TEST(StandInProfile, OutagesFollowTheirSchedule) {
  // An interval of 0 means no outages, whatever their length.
  EXPECT_TRUE(windowUpAt(1000.0, 0.0, 3.0));
  EXPECT_TRUE(windowUpAt(0.0, 10.0, 3.0));
  EXPECT_TRUE(windowUpAt(9.9, 10.0, 3.0));
  EXPECT_FALSE(windowUpAt(10.0, 10.0, 3.0));
  EXPECT_FALSE(windowUpAt(12.9, 10.0, 3.0));
  EXPECT_TRUE(windowUpAt(13.0, 10.0, 3.0));
  // The outage comes on top of the interval, so a cycle lasts 10 + 3 = 13 s: up from 0, down from
  // 10, up again from 13, down from 23. 23.5 is 10.5 s into the second cycle, hence down; a cycle
  // of 10 s would have it up.
  EXPECT_FALSE(windowUpAt(23.5, 10.0, 3.0));
}

TEST(StandInOptions, ReadsEveryOptionAndRefusesBadOnes) {
  Options options;
  CommandLine::Parsed parsed = parseOptions({"--class", "FS98MAIN", "--kind", "0x7", "--server-version", "0x19980004",
                            "--versions-after", "never", "--speed1", "2100.5", "--profile", "demo",
                            "--faults-after", "1", "--faults-for", "2", "--answer", "-2", "--hold", "forever", "--corrupt", "2:7",
                            "--corrupt", "3:0xFFFFFFFF", "--delay", "50", "--fault-speed2", "2400", "--exit-after", "4", "--log", "x.log",
                            "--outage-every", "10", "--outage-for", "2.5", "--faults-after-file", "go", "--hidden", "--report"},
                           options);
  ASSERT_EQ(parsed.outcome, CommandLine::Outcome::Run) << parsed.text;
  EXPECT_EQ(options.windowClass, "FS98MAIN");
  EXPECT_EQ(options.kind, 7u);
  EXPECT_EQ(options.serverVersion, 0x19980004u);
  // Without --sim-version the version follows from the kind, which lands in the low digits: kind 7
  // gives 0xFADE0007.
  EXPECT_EQ(options.effectiveSimulatorVersion(), 0xFADE0007u);
  EXPECT_TRUE(options.versionsNever);
  EXPECT_EQ(options.speed1, 2100.5);
  EXPECT_EQ(options.profile, "demo");
  EXPECT_EQ(options.faultsAfter, 1u);
  EXPECT_EQ(options.faultsFor, 2u);
  EXPECT_EQ(options.faultsAfterFile, "go");
  // Exchanges count from 1. One good exchange and then two faulty ones makes 2 and 3 faulty, and 4
  // is good again.
  EXPECT_FALSE(options.faultyExchange(1));
  EXPECT_TRUE(options.faultyExchange(2));
  EXPECT_TRUE(options.faultyExchange(3));
  EXPECT_FALSE(options.faultyExchange(4));
  // The value starts with a dash and is still taken as --answer's value, not as another option.
  EXPECT_EQ(options.answer, -2);
  EXPECT_TRUE(options.holdForever);
  // --corrupt may be repeated; each use adds an entry, in the order given.
  ASSERT_EQ(options.corruptions.size(), 2u);
  EXPECT_EQ(options.corruptions[1].record, 3u);
  EXPECT_EQ(options.corruptions[1].value, 0xFFFFFFFFu);
  EXPECT_EQ(options.delayMs, 50u);
  // The flag tells a fault speed that was left out from one given as 0.
  EXPECT_FALSE(options.faultSpeed1Given);
  EXPECT_TRUE(options.faultSpeed2Given);
  EXPECT_EQ(options.faultSpeed2, 2400.0);
  EXPECT_EQ(options.exitAfter, 4u);
  EXPECT_EQ(options.outageFor, 2.5);
  EXPECT_TRUE(options.hidden);
  EXPECT_EQ(options.logPath, "x.log");
  EXPECT_TRUE(options.report);

  // A --sim-version that is given wins over the one derived from the kind.
  Options simulator;
  ASSERT_EQ(parseOptions({"--kind", "7", "--sim-version", "0xFADF0000"}, simulator).outcome, CommandLine::Outcome::Run);
  EXPECT_EQ(simulator.effectiveSimulatorVersion(), 0xFADF0000u);

  // Each refused with a message naming the option or the word at fault.
  const struct {
    std::vector<std::string> args;
    // A part of the expected message, looked up with find, so an entry may leave out the quoted
    // value.
    std::string error;
  } bad[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--speed1", "2100", "--bogus=1"}, "unknown option --bogus"},
      {{"stray"}, "unexpected argument stray"},
      {{"--kind"}, "--kind needs a value"},
      {{"--hidden", "--log"}, "--log needs a value"},
      {{"--kind", "0x10000"}, "bad value for --kind: \"0x10000\""},
      {{"--kind", "-1"}, "bad value for --kind"},
      {{"--kind", "010x"}, "bad value for --kind"},
      {{"--server-version", "0x100000000"}, "bad value for --server-version"},
      {{"--sim-version", "0x"}, "bad value for --sim-version"},
      {{"--speed1", "fast"}, "bad value for --speed1"},
      {{"--speed2", "2100rpm"}, "bad value for --speed2"},
      {{"--speed1", "inf"}, "bad value for --speed1"},
      {{"--fault-speed1", "x"}, "bad value for --fault-speed1"},
      {{"--outage-every", "0"}, "bad value for --outage-every"},
      {{"--outage-for", "-1"}, "bad value for --outage-for"},
      {{"--corrupt", "0:7"}, "bad value for --corrupt"},
      {{"--corrupt", "2"}, "bad value for --corrupt"},
      {{"--hold", "0"}, "bad value for --hold"},
      {{"--exit-after", "0"}, "bad value for --exit-after"},
      {{"--faults-for", "0"}, "bad value for --faults-for"},
      {{"--faults-after", "1.5"}, "bad value for --faults-after"},
      {{"--answer", "1-"}, "bad value for --answer"},
      {{"--versions-after", "sometimes"}, "bad value for --versions-after"},
      {{"--delay", " 5"}, "bad value for --delay"},
      {{"--delay", "x", "--delay", "5"}, "bad value for --delay: \"x\""},
      {{"--class", ""}, "bad value for --class"},
      {{"--profile", "walk.txt", "--demo"}, "--demo"},
  };
  // Several entries sit just past a limit: 0x10000 is one more than 16 bits hold, 0x100000000 one
  // more than 32 bits hold. Numbers must be whole words, so a leading blank, a bare 0x or a
  // trailing unit is refused. A later good value doesn't make up for an earlier bad one: "--delay
  // x --delay 5" still reports "x".
  for (const auto& c : bad) {
    // Fresh options for each entry, so that nothing read from one command line reaches the next.
    Options rejected;
    const CommandLine::Parsed refused = parseOptions(c.args, rejected);
    EXPECT_EQ(refused.outcome, CommandLine::Outcome::Refused) << c.args[0];
    EXPECT_NE(refused.text.find(c.error), std::string::npos) << c.args[0] << " -> " << refused.text;
  }
}

// --demo is the run command's demo flight; outage options given beside it win. No options at
// all (a double-click) fly it too, and write no report lines; any option leaves the rest as it
// was (fixed speeds of 0, no outages).
TEST(StandInOptions, DemoFliesTheRunCommandsFlight) {
  // The inner type is spelled out so that {} is an empty argument list, the double-click case.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--demo"}, {}}) {
    Options options;
    ASSERT_EQ(parseOptions(args, options).outcome, CommandLine::Outcome::Run);
    EXPECT_EQ(options.profile, "demo");
    EXPECT_EQ(options.outageEvery, 20.0);
    EXPECT_EQ(options.outageFor, 4.0);
    EXPECT_EQ(options.logPath, "");
    EXPECT_FALSE(options.report);
  }
  // --hidden alone already counts as an option, so the demo defaults stay off.
  Options hidden;
  ASSERT_EQ(parseOptions({"--hidden"}, hidden).outcome, CommandLine::Outcome::Run);
  EXPECT_EQ(hidden.profile, "");
  EXPECT_EQ(hidden.outageEvery, 0.0);
  EXPECT_EQ(hidden.speed1, 0.0);

  // --outage-for stands before --demo and still wins, so --demo fills in only what wasn't given,
  // whatever the order. --profile demo names the same flight and is accepted beside it, while a
  // profile file with --demo is refused in the table above.
  Options given;
  ASSERT_EQ(parseOptions({"--outage-for", "1", "--demo", "--profile", "demo"}, given).outcome, CommandLine::Outcome::Run);
  EXPECT_EQ(given.profile, "demo");
  EXPECT_EQ(given.outageEvery, 20.0);
  EXPECT_EQ(given.outageFor, 1.0);
}

// The help keeps the stand-in's explanation and its report lines' reference beside the options.
TEST(StandInOptions, HelpListsOptionsAndReportLines) {
  Options options;
  // A valid option in front doesn't keep --help from deciding the outcome.
  const CommandLine::Parsed parsed = parseOptions({"--speed1", "1", "--help"}, options);
  ASSERT_EQ(parsed.outcome, CommandLine::Outcome::Help);
  for (const char* text : {"--class NAME", "--server-version X", "0x19980005", "--versions-after N|never",
                           "--profile demo|FILE", "--demo", "--report", "no options (a double-click)", "lines dropped", "--hold MS|forever", "--corrupt R:V", "--ready-file FILE",
                           "FsasmLib:IPC", "hexadecimal with 0x", "ready pid=P class=NAME window=0xH",
                           "exit after N exchanges | exit closed"}) {
    // A failure prints the whole help text, to show what the missing piece was reworded to.
    EXPECT_NE(parsed.text.find(text), std::string::npos) << text << " in\n" << parsed.text;
  }
}

// --version says the program's name and the project's version, whatever else is given.
TEST(StandInOptions, VersionNeedsNothingElse) {
  // The last list shows that --version also wins over an unknown option after it, which would
  // otherwise be refused.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"--speed1", "1", "--version"}, {"--version", "--bogus"}}) {
    Options options;
    const CommandLine::Parsed parsed = parseOptions(args, options);
    EXPECT_EQ(parsed.outcome, CommandLine::Outcome::Version) << args.back();
    // The two literals are joined at compile time, so VEK_VERSION_TEXT has to be a string literal,
    // not a variable.
    EXPECT_EQ(parsed.text, "standin.exe " VEK_VERSION_TEXT) << args.back();
  }
}
