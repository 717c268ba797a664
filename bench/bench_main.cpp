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
// Each mode's options are read here (command_line/command_line.h); `vek_bench --help` lists them all.

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_modes.h"
#include "command_line/command_line.h"

namespace {

constexpr int MostCount = 1000000;

void addOut(CommandLine::Reader& mode, std::string& out) {
  mode.value("--out", "FILE", CommandLine::textInto(out), "write the figures here, as key=value lines").required();
}

CommandLine::Option addCount(CommandLine::Reader& mode, const char* name, int& count, const std::string& description) {
  return mode.value(name, "N", CommandLine::integerInto(count, 1, MostCount), description)
      .shownDefault(std::to_string(count));
}

CommandLine::Option addSeconds(CommandLine::Reader& mode, double& seconds, const std::string& description) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return mode.value("--seconds", "S", CommandLine::positiveInto(seconds), description).shownDefault(text);
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine::Reader app("vek_bench.exe",
                          "The Windows side of the benchmarks (scripts/bench.sh runs it under Wine): each mode\n"
                          "measures one group of figures from the inside and writes them to --out.");

  LinkBenchOptions link;
  CommandLine::Reader& linkMode =
      app.command("link", "PollWorker, SimLink and floor exchange rates and times; needs a server");
  addOut(linkMode, link.out);
  addSeconds(linkMode, link.seconds, "how long each round counts exchanges");
  addCount(linkMode, "--rounds", link.rounds, "rounds, the best of which counts");

  ReactionOptions react;
  CommandLine::Reader& reactMode =
      app.command("react", "speed changes written to the server, one \"change BEFORE AFTER STEP\" line each");
  addOut(reactMode, react.out);
  addCount(reactMode, "--changes", react.changes, "how many speed changes to write");
  reactMode.value("--speed", "S", CommandLine::numberInto(react.speed), "both engines' speed before the changes")
      .shownDefault("2000");
  addCount(reactMode, "--step", react.step, "engine 2 goes 10 x K above and below --speed in turn").valueName("K");

  SleepFloorOptions sleep;
  CommandLine::Reader& sleepMode = app.command("sleep", "rates of sleepMs(10) and 2 x sleepMs(10)");
  addOut(sleepMode, sleep.out);
  addSeconds(sleepMode, sleep.seconds, "how long each round sleeps");
  addCount(sleepMode, "--rounds", sleep.rounds, "rounds");

  FrameBenchOptions frame;
  CommandLine::Reader& frameMode = app.command("frame", "frame costs and texture bytes");
  addOut(frameMode, frame.out);
  addCount(frameMode, "--frames", frame.frames, "frames drawn back to back");
  addCount(frameMode, "--paced", frame.paced, "frames drawn in the gauge's cycle").valueName("P");
  addCount(frameMode, "--rounds", frame.rounds, "rounds");

  LaunchBenchOptions launch;
  CommandLine::Reader& launchMode = app.command("launch", "process creation to first frame");
  addOut(launchMode, launch.out);
  launchMode.value("--program", "EXE", CommandLine::textInto(launch.program), "the program to start").required();
  launchMode.value("--trace", "T", CommandLine::textInto(launch.trace), "the frame trace it writes (VEK_FRAME_TRACE)")
      .required();
  launchMode.value("--args", "A", CommandLine::textInto(launch.arguments),
                   "its command line after its name (one word, which may start with --)");
  launchMode.value("--cwd", "D", CommandLine::textInto(launch.directory), "its working folder (default: this one's)");
  addCount(launchMode, "--runs", launch.runs, "starts, one after another");

  const CommandLine::Parsed parsed = app.parse(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome != CommandLine::Outcome::Run) return CommandLine::finish(parsed, "vek_bench");
  if (linkMode.chosen()) return runLinkBench(link);
  if (reactMode.chosen()) return runReactionWriter(react);
  if (sleepMode.chosen()) return runSleepFloor(sleep);
  if (frameMode.chosen()) return runFrameBench(frame);
  return runLaunchBench(launch);
}
