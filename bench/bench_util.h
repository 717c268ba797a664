// Shared pieces of the bench programs: a fine timer for short spans, sample statistics and the
// result file.
//
// Points in time are the machine's one clock (clockMicros(), common/clock.h), the clock of the
// traced gauge's frame lines, so times taken here compare with the trace's.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace Bench {

// QueryPerformanceCounter read raw (the counter behind clockMicros), for spans measured finer
// than whole microseconds: a reading, and the difference of two in fractional microseconds.
std::int64_t nowTicks();
double ticksToMicros(std::int64_t ticks);

// The sample at `fraction` (0.5 the median, 0.99 the 99th percentile) by nearest rank; 0 for
// no samples.
double percentile(std::vector<double> samples, double fraction);

// CPU time, user and kernel, of this thread and of this whole process, in microseconds.
double threadCpuMicros();
double processCpuMicros();

// "key=value" lines for the bench driver, written as they come so a failure mid-way still
// leaves what was measured.
class ResultFile {
 public:
  explicit ResultFile(const std::string& path);
  ~ResultFile();
  ResultFile(const ResultFile&) = delete;
  ResultFile& operator=(const ResultFile&) = delete;

  bool ok() const { return file_ != nullptr; }
  void put(const char* key, double value);
  void put(const char* key, const std::string& value);
  void line(const std::string& text);

 private:
  std::FILE* file_;
};

}  // namespace Bench
