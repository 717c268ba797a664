/*
 * Measures wall and CPU time, reduces samples to a percentile and writes results as text lines.
 * Wall time stays in raw performance-counter ticks until ticksToMicros converts it; CPU times come
 * back in microseconds. Both are running totals, so a cost is the difference between two readings.
 */
#include "bench/bench_util.h"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace Bench {
namespace {

std::int64_t frequency() {
  static const std::int64_t value = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<std::int64_t>(f.QuadPart);
  }();
  return value;
}

double fileTimeMicros(const FILETIME& time) {
  ULARGE_INTEGER value;
  value.LowPart = time.dwLowDateTime;
  value.HighPart = time.dwHighDateTime;
  return static_cast<double>(value.QuadPart) / 10.0;  // 100 ns units
}

}  // namespace

std::int64_t nowTicks() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<std::int64_t>(now.QuadPart);
}

double ticksToMicros(std::int64_t ticks) {
  // Multiplying as double keeps a large tick count from overflowing 64 bits: at 10,000,000 ticks a
  // second, 25 ticks give 2.5.
  return static_cast<double>(ticks) * 1e6 / static_cast<double>(frequency());
}

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0.0;
  std::sort(samples.begin(), samples.end());
  // Nearest rank, counted from 1: 0.5 of 5 samples gives ceil(2.5) = 3, so samples[2]. A fraction
  // of 0 gives rank 0, raised to 1 below.
  auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
  if (rank < 1) rank = 1;
  if (rank > samples.size()) rank = samples.size();
  return samples[rank - 1];
}

double threadCpuMicros() {
  FILETIME created, ended, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user)) return 0.0;
  return fileTimeMicros(kernel) + fileTimeMicros(user);
}

// Sums all the process's threads, so it can grow faster than wall time.
double processCpuMicros() {
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0.0;
  return fileTimeMicros(kernel) + fileTimeMicros(user);
}

// An empty path or failed open leaves file_ null, and every later write does nothing.
ResultFile::ResultFile(const std::string& path)
    : file_(path.empty() ? nullptr : std::fopen(path.c_str(), "w")) {}

ResultFile::~ResultFile() {
  if (file_) std::fclose(file_);
}

void ResultFile::put(const char* key, double value) {
  if (!file_) return;
  // Six significant digits: 1234567 is written as 1.23457e+06.
  std::fprintf(file_, "%s=%.6g\n", key, value);
  std::fflush(file_);
}

void ResultFile::put(const char* key, const std::string& value) {
  if (!file_) return;
  std::fprintf(file_, "%s=%s\n", key, value.c_str());
  std::fflush(file_);
}

void ResultFile::line(const std::string& text) {
  if (!file_) return;
  std::fprintf(file_, "%s\n", text.c_str());
  std::fflush(file_);
}

}  // namespace Bench
