// vek_bench.exe: the Windows side of the benchmarks (scripts/bench.sh runs it under Wine).
//
//   vek_bench link   --out F [--seconds S --rounds R]   PollWorker, SimLink and floor exchange
//                                                       rates and times; needs a server
//   vek_bench react  --out F [--changes N --step K]     speed changes written to the server, one
//                                                       "change BEFORE AFTER STEP" line each
//   vek_bench sleep  --out F [--seconds S --rounds R]   rates of sleepMs(10) and 2 x sleepMs(10)
//   vek_bench frame  --out F [--frames N --paced P --rounds R]   frame costs and texture bytes
//   vek_bench launch --out F --program EXE --trace T [--args A --cwd D --runs N]
//                                                       process creation to first frame
//
// Each mode's options are read here (common/command_line.h); `vek_bench --help` lists them all.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_modes.h"
#include "common/command_line.h"

namespace {

constexpr int MostCount = 1000000;

void addOut(CLI::App& mode, std::string& out) {
  CommandLine::addValue(mode, "--out", "FILE", CommandLine::textInto(out),
                        "write the figures here, as key=value lines")
      ->required();
}

CLI::Option* addCount(CLI::App& mode, const char* name, int& count, const std::string& description) {
  return CommandLine::addValue(mode, name, "N", CommandLine::integerInto(count, 1, MostCount), description)
      ->default_str(std::to_string(count));
}

CLI::Option* addSeconds(CLI::App& mode, double& seconds, const std::string& description) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return CommandLine::addValue(mode, "--seconds", "S", CommandLine::positiveInto(seconds), description)
      ->default_str(text);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"", "vek_bench.exe"};
  CommandLine::style(app,
                     "The Windows side of the benchmarks (scripts/bench.sh runs it under Wine): each mode\n"
                     "measures one group of figures from the inside and writes them to --out.");

  LinkBenchOptions link;
  CLI::App* linkMode = app.add_subcommand("link", "PollWorker, SimLink and floor exchange rates and times; needs a server");
  addOut(*linkMode, link.out);
  addSeconds(*linkMode, link.seconds, "how long each round counts exchanges");
  addCount(*linkMode, "--rounds", link.rounds, "rounds, the best of which counts");

  ReactionOptions react;
  CLI::App* reactMode = app.add_subcommand(
      "react", "speed changes written to the server, one \"change BEFORE AFTER STEP\" line each");
  addOut(*reactMode, react.out);
  addCount(*reactMode, "--changes", react.changes, "how many speed changes to write");
  CommandLine::addValue(*reactMode, "--speed", "S", CommandLine::numberInto(react.speed),
                        "both engines' speed before the changes")
      ->default_str("2000");
  addCount(*reactMode, "--step", react.step, "engine 2 goes 10 x K above and below --speed in turn")->type_name("K");

  SleepFloorOptions sleep;
  CLI::App* sleepMode = app.add_subcommand("sleep", "rates of sleepMs(10) and 2 x sleepMs(10)");
  addOut(*sleepMode, sleep.out);
  addSeconds(*sleepMode, sleep.seconds, "how long each round sleeps");
  addCount(*sleepMode, "--rounds", sleep.rounds, "rounds");

  FrameBenchOptions frame;
  CLI::App* frameMode = app.add_subcommand("frame", "frame costs and texture bytes");
  addOut(*frameMode, frame.out);
  addCount(*frameMode, "--frames", frame.frames, "frames drawn back to back");
  addCount(*frameMode, "--paced", frame.paced, "frames drawn in the gauge's cycle")->type_name("P");
  addCount(*frameMode, "--rounds", frame.rounds, "rounds");

  LaunchBenchOptions launch;
  CLI::App* launchMode = app.add_subcommand("launch", "process creation to first frame");
  addOut(*launchMode, launch.out);
  CommandLine::addValue(*launchMode, "--program", "EXE", CommandLine::textInto(launch.program), "the program to start")
      ->required();
  CommandLine::addValue(*launchMode, "--trace", "T", CommandLine::textInto(launch.trace),
                        "the frame trace it writes (VEK_FRAME_TRACE)")
      ->required();
  CommandLine::addValue(*launchMode, "--args", "A", CommandLine::textInto(launch.arguments),
                        "its command line after its name (one word, which may start with --)");
  CommandLine::addValue(*launchMode, "--cwd", "D", CommandLine::textInto(launch.directory),
                        "its working folder (default: this one's)");
  addCount(*launchMode, "--runs", launch.runs, "starts, one after another");

  const CommandLine::Parsed parsed = CommandLine::parse(app, std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome != CommandLine::Outcome::Run) return CommandLine::finish(parsed, "vek_bench");
  if (linkMode->parsed()) return runLinkBench(link);
  if (reactMode->parsed()) return runReactionWriter(react);
  if (sleepMode->parsed()) return runSleepFloor(sleep);
  if (frameMode->parsed()) return runFrameBench(frame);
  return runLaunchBench(launch);
}
