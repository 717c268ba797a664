// Runs a test program the way it runs after an earlier process with the same process id left its
// request-block atoms behind: Wine hands out small process ids and soon reuses them, and the
// global atom table lives as long as the Wine server, across every program of a test run.
//
//   plant_stale_atoms PROGRAM [ARGUMENTS...]
//
// Starts PROGRAM suspended, adds the atoms "FsasmLib:IPC:<its id>:<1..16>" as a dead process
// would have left them, lets it run and ends with its exit code. Whatever it left of them is
// deleted afterwards, so the run leaves the table as it found it.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

constexpr unsigned PlantedCounters = 16;

std::string blockName(DWORD processId, unsigned counter) {
  char name[32];
  std::snprintf(name, sizeof name, "FsasmLib:IPC:%X:%X", static_cast<unsigned>(processId), counter);
  return name;
}

// Windows' own quoting rules for one argument of a command line.
std::string quoted(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
  std::string out = "\"";
  unsigned backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: plant_stale_atoms PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  std::string commandLine;
  for (int i = 1; i < argc; ++i) commandLine += (i > 1 ? " " : "") + quoted(argv[i]);

  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child = {};
  if (!CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                      nullptr, &startup, &child)) {
    std::fprintf(stderr, "plant_stale_atoms: cannot start %s (error %lu)\n", argv[1], GetLastError());
    return 2;
  }
  for (unsigned counter = 1; counter <= PlantedCounters; ++counter) {
    GlobalAddAtomA(blockName(child.dwProcessId, counter).c_str());
  }
  std::printf("plant_stale_atoms: planted %s ... %s\n", blockName(child.dwProcessId, 1).c_str(),
              blockName(child.dwProcessId, PlantedCounters).c_str());
  std::fflush(stdout);

  ResumeThread(child.hThread);
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD exitCode = 2;
  GetExitCodeProcess(child.hProcess, &exitCode);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);

  for (unsigned counter = 1; counter <= PlantedCounters; ++counter) {
    const std::string name = blockName(child.dwProcessId, counter);
    while (ATOM atom = GlobalFindAtomA(name.c_str())) GlobalDeleteAtom(atom);
  }
  return static_cast<int>(exitCode);
}
