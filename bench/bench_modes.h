// The modes of vek_bench.exe, one per group of figures. Each writes key=value lines to the
// file named by --out and returns the program's exit code.
#pragma once

#include "bench/bench_util.h"

int runLinkBench(const Bench::Options& options);       // link
int runReactionWriter(const Bench::Options& options);  // react
int runSleepFloor(const Bench::Options& options);      // sleep
int runFrameBench(const Bench::Options& options);      // frame
int runLaunchBench(const Bench::Options& options);     // launch
