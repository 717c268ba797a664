// Start-up: from CreateProcess to the first presented frame of a program that writes a frame
// trace (the traced gauge, or the floor program), split at the trace's "start" line, which the
// program writes first thing in WinMain.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_modes.h"
#include "bench/bench_util.h"
#include "common/clock.h"
#include "read_file/read_file.h"

namespace {

using namespace Bench;

// The number after `word` at the start of a line, or -1.
long long firstValue(const std::string& text, const char* word) {
  const std::string prefix = std::string(word) + " ";
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line still being written
    if (text.compare(at, prefix.size(), prefix) == 0) {
      return std::strtoll(text.c_str() + at + prefix.size(), nullptr, 10);
    }
    at = end + 1;
  }
  return -1;
}

BOOL CALLBACK closeWindowsOf(HWND window, LPARAM processId) {
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == static_cast<DWORD>(processId) && GetParent(window) == nullptr) {
    PostMessageA(window, WM_CLOSE, 0, 0);
  }
  return TRUE;
}

}  // namespace

int runLaunchBench(const LaunchBenchOptions& options) {
  ResultFile out(options.out);
  const std::string& program = options.program;
  const std::string& trace = options.trace;
  const std::string& directory = options.directory;
  const std::string& arguments = options.arguments;
  const int runs = options.runs;
  SetEnvironmentVariableA("VEK_FRAME_TRACE", trace.c_str());

  for (int run = 0; run < runs; ++run) {
    DeleteFileA(trace.c_str());
    std::string commandLine = "\"" + program + "\"";
    if (!arguments.empty()) commandLine += " " + arguments;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const long long created = clockMicros();
    if (!CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                        directory.empty() ? nullptr : directory.c_str(), &startup, &process)) {
      out.put("error", "CreateProcess failed: " + std::to_string(GetLastError()));
      return 1;
    }
    long long started = -1, framed = -1;
    std::string text;
    const std::int64_t deadline = clockMs() + 30000;
    while (framed < 0 && clockMs() < deadline) {
      // Polled gently: the program under test shares the machine's two cores with us.
      if (WaitForSingleObject(process.hProcess, 10) == WAIT_OBJECT_0) break;
      text = readWholeFile(trace).value_or("");
      started = firstValue(text, "start");
      framed = firstValue(text, "frame");
    }
    EnumWindows(closeWindowsOf, static_cast<LPARAM>(process.dwProcessId));
    if (WaitForSingleObject(process.hProcess, 15000) != WAIT_OBJECT_0) {
      TerminateProcess(process.hProcess, 1);
      WaitForSingleObject(process.hProcess, 5000);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (started < 0 || framed < 0) {
      out.put("error", std::string("no first frame in the trace"));
      return 1;
    }
    char line[128];
    std::snprintf(line, sizeof line, "run %lld %lld %lld", started - created, framed - started,
                  framed - created);
    out.line(line);
    // The program's own start-up stages, if it traces them: "step NAME MICROS".
    std::size_t at = 0;
    while ((at = text.find("step ", at)) != std::string::npos) {
      char name[64] = "";
      long long micros = 0;
      if ((at == 0 || text[at - 1] == '\n') &&
          std::sscanf(text.c_str() + at, "step %63s %lld", name, &micros) == 2) {
        std::snprintf(line, sizeof line, "step %s %lld", name, micros - started);
        out.line(line);
      }
      at += 5;
    }
  }
  return 0;
}
