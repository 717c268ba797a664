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
#include <cstdio>
#include <cstring>

#include "bench/bench_modes.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: vek_bench link|react|sleep|frame|launch --out FILE [options]\n", stderr);
    return 2;
  }
  const Bench::Options options(argc, argv, 2);
  const char* mode = argv[1];
  if (std::strcmp(mode, "link") == 0) return runLinkBench(options);
  if (std::strcmp(mode, "react") == 0) return runReactionWriter(options);
  if (std::strcmp(mode, "sleep") == 0) return runSleepFloor(options);
  if (std::strcmp(mode, "frame") == 0) return runFrameBench(options);
  if (std::strcmp(mode, "launch") == 0) return runLaunchBench(options);
  std::fprintf(stderr, "vek_bench: unknown mode %s\n", mode);
  return 2;
}
