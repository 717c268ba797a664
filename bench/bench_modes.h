// The modes of vek_bench.exe, one per group of figures, each with its options (read in
// bench_main.cpp). Each writes key=value lines to the file named by --out and returns the
// program's exit code.
#pragma once

#include <string>

#include "bench/bench_util.h"

struct LinkBenchOptions {
  std::string out;
  double seconds = 3.0;
  int rounds = 3;
};

struct ReactionOptions {
  std::string out;
  int changes = 100;
  double speed = 2000.0;  // both engines' speed before the changes
  int step = 3;           // engine 2 goes 10 x step above and below it
};

struct SleepFloorOptions {
  std::string out;
  double seconds = 3.0;
  int rounds = 2;
};

struct FrameBenchOptions {
  std::string out;
  int frames = 1000;  // frames drawn back to back
  int paced = 200;    // frames drawn in the gauge's cycle
  int rounds = 3;
};

struct LaunchBenchOptions {
  std::string out;
  std::string program;
  std::string trace;      // the frame trace the program writes (VEK_FRAME_TRACE)
  std::string directory;  // its working folder; empty: this one's
  std::string arguments;  // its command line after its name
  int runs = 1;
};

int runLinkBench(const LinkBenchOptions& options);      // link
int runReactionWriter(const ReactionOptions& options);  // react
int runSleepFloor(const SleepFloorOptions& options);    // sleep
int runFrameBench(const FrameBenchOptions& options);    // frame
int runLaunchBench(const LaunchBenchOptions& options);  // launch
