/*
 * Launches standin.exe and follows its progress through the log it writes. Each query reads that
 * log again from the start through lines(), so nothing is cached and a result holds what was
 * written by then. The linesOf overloads and waitForLine filter those lines, and reportField takes
 * one value out of a line. The constructor polls the same log until a ready line appears, and the
 * destructor ends the process before deleting the log.
 */
#include "standin_process.h"

#include <atomic>

#include "read_file/read_file.h"

namespace {

// Keeps the trailing slash so a file name can be appended directly.
std::string directoryOfThisProgram() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string text(path, length);
  const std::size_t slash = text.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
}

std::string temporaryLogPath() {
  static std::atomic<unsigned> counter{0};
  char directory[MAX_PATH];
  GetTempPathA(sizeof directory, directory);
  return std::string(directory) + "standin-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(++counter) + ".log";
}

}  // namespace

StandInProcess::StandInProcess(const std::vector<std::string>& args) : logPath_(temporaryLogPath()) {
  std::string commandLine = "\"" + directoryOfThisProgram() + "standin.exe\" --hidden --log \"" + logPath_ + "\"";
  for (const std::string& arg : args) commandLine += " \"" + arg + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  // CreateProcessA may modify the command line, so it gets the string's own writable buffer.
  started_ = CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                            &process_) != 0;
  if (!started_) return;
  // The first start of a program in a fresh Wine prefix can take a few seconds.
  const DWORD deadline = GetTickCount() + 30000;
  // The signed difference survives the tick counter's wrap: deadline 0x10 at tick 0xFFFFFFF0 still
  // leaves 32 ms.
  while (static_cast<LONG>(deadline - GetTickCount()) > 0) {
    for (const std::string& line : lines()) {
      if (line.rfind("ready ", 0) == 0) {
        ready_ = true;
        return;
      }
    }
    // Also the 10 ms pause between polls; a process that ends early leaves ready_ false.
    if (WaitForSingleObject(process_.hProcess, 10) == WAIT_OBJECT_0) return;
  }
}

StandInProcess::~StandInProcess() {
  if (started_) {
    if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
      TerminateProcess(process_.hProcess, 0);
      // Termination is asynchronous, and the log can't be relied on to be deletable while the
      // process still holds it.
      WaitForSingleObject(process_.hProcess, 10000);
    }
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
  }
  DeleteFileA(logPath_.c_str());
}

std::vector<std::string> StandInProcess::lines() const {
  std::vector<std::string> result;
  const std::string text = readWholeFile(logPath_).value_or("");
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written is not a line yet
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    result.push_back(line);
    start = end + 1;
  }
  return result;
}

std::vector<std::string> StandInProcess::linesOf(const std::string& word) const {
  std::vector<std::string> result;
  for (const std::string& line : lines()) {
    // The added space keeps "read" from matching "ready ...".
    if (line.rfind(word + " ", 0) == 0) result.push_back(line);
  }
  return result;
}

std::vector<std::string> StandInProcess::linesOf(const std::string& word, unsigned exchange) const {
  std::vector<std::string> result;
  const std::string number = std::to_string(exchange);
  for (const std::string& line : linesOf(word)) {
    const std::string rest = line.substr(word.size() + 1);
    // The separator keeps exchange 1 from matching "read 12.1".
    if (rest.rfind(number + ".", 0) == 0 || rest.rfind(number + " ", 0) == 0 || rest == number) {
      result.push_back(line);
    }
  }
  return result;
}

bool StandInProcess::waitForLine(const std::string& prefix, DWORD timeoutMs) const {
  const DWORD deadline = GetTickCount() + timeoutMs;
  do {
    for (const std::string& line : lines()) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    Sleep(10);
  } while (static_cast<LONG>(deadline - GetTickCount()) > 0);
  return false;
}

bool StandInProcess::waitForExit(DWORD timeoutMs) const {
  return started_ && WaitForSingleObject(process_.hProcess, timeoutMs) == WAIT_OBJECT_0;
}

std::string reportField(const std::string& line, const std::string& key) {
  const std::string marker = " " + key + "=";
  const std::size_t at = line.find(marker);
  if (at == std::string::npos) return std::string();
  const std::size_t start = at + marker.size();
  // For the last field find gives npos, and substr cuts the huge count at the line's end: "size=2
  // data=D207" yields D207 for data.
  return line.substr(start, line.find(' ', start) - start);
}
