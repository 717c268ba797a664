// Runs the simulator stand-in (standin.exe, copied next to the test program) as a separate
// process for a test: started with CreateProcess, its report lines read from a temporary log
// file, ended by its process handle when the object goes away.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

class StandInProcess {
 public:
  // Starts the stand-in with `args` (plus --log and --hidden) and waits until its window exists.
  explicit StandInProcess(const std::vector<std::string>& args);
  ~StandInProcess();
  StandInProcess(const StandInProcess&) = delete;
  StandInProcess& operator=(const StandInProcess&) = delete;

  bool ready() const { return ready_; }
  DWORD processId() const { return process_.dwProcessId; }

  // Every report line so far.
  std::vector<std::string> lines() const;
  // The report lines whose first word is `word` ("exchange", "read", "write", "answer", ...).
  std::vector<std::string> linesOf(const std::string& word) const;
  // The report lines of one exchange whose first word is `word`: "read 3.1 ..." for exchange 3.
  std::vector<std::string> linesOf(const std::string& word, unsigned exchange) const;
  // How many messages the stand-in has taken.
  int exchanges() const { return static_cast<int>(linesOf("exchange").size()); }
  // Waits until a line starting with `prefix` has been reported.
  bool waitForLine(const std::string& prefix, DWORD timeoutMs) const;
  // Waits for the process to end by itself.
  bool waitForExit(DWORD timeoutMs) const;

 private:
  PROCESS_INFORMATION process_{};
  std::string logPath_;
  bool started_ = false;
  bool ready_ = false;
};

// The key=value field `key` of a report line ("" when absent).
std::string reportField(const std::string& line, const std::string& key);
