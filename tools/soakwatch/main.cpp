// soakwatch.exe: watches a running program from outside for the soak run (scripts/soak.sh).
//
//   soakwatch sample TITLE EVERY_MS OUT   wait for a top-level window titled TITLE, then every
//                                         EVERY_MS write one line to OUT about its process,
//                                         until the process ends
//   soakwatch atoms FILE                  for each name in FILE (one a line) print whether a
//                                         global atom of that name exists
//   soakwatch close TITLE                 post a close request (WM_CLOSE) to the window
//
// OUT lines, each written at once:
//   pid P
//   sample MICROS HANDLES WORKINGSET PRIVATE   QueryPerformanceCounter microseconds (the clock
//                                               of the traced gauge's frames), the handle count,
//                                               the working set and the private bytes (the
//                                               page-file usage, which is the same figure)
//   exit CODE
// atoms prints "atom NAME 1" or "atom NAME 0" for each name.
#include <windows.h>
#include <psapi.h>
#include <winternl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_line/command_line.h"

#include "common/clock.h"

namespace {

// One entry of the system's handle table (SystemHandleInformation).
struct SystemHandleEntry {
  ULONG processId;
  UCHAR objectType;
  UCHAR flags;
  USHORT handle;
  PVOID object;
  ACCESS_MASK access;
};
struct SystemHandleTable {
  ULONG count;
  SystemHandleEntry entries[1];
};
constexpr ULONG SystemHandleInformationClass = 16;
constexpr NTSTATUS StatusInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);

// The process's handle count. Wine's GetProcessHandleCount answers 0 for every process, so
// there the handles owned by the process are counted in the system's handle table.
DWORD handleCount(HANDLE process, DWORD pid) {
  DWORD count = 0;
  if (GetProcessHandleCount(process, &count) && count != 0) return count;
  using QuerySystemInformation = NTSTATUS(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  static const auto query = reinterpret_cast<QuerySystemInformation>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return 0;
  static std::string buffer(1 << 16, '\0');
  for (;;) {
    ULONG needed = 0;
    const NTSTATUS status = query(SystemHandleInformationClass, &buffer[0], static_cast<ULONG>(buffer.size()), &needed);
    if (status == StatusInfoLengthMismatch) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (status != 0) return 0;
    break;
  }
  const auto* table = reinterpret_cast<const SystemHandleTable*>(buffer.data());
  for (ULONG i = 0; i < table->count; ++i) {
    if (table->entries[i].processId == pid) ++count;
  }
  return count;
}

int sample(const char* title, DWORD everyMs, const char* outPath) {
  HWND window = nullptr;
  for (int i = 0; i < 600 && window == nullptr; ++i) {
    window = FindWindowA(nullptr, title);
    if (window == nullptr) Sleep(100);
  }
  if (window == nullptr) {
    std::fprintf(stderr, "soakwatch: no window titled %s\n", title);
    return 1;
  }
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) {
    std::fprintf(stderr, "soakwatch: can't open process %lu (error %lu)\n", pid, GetLastError());
    return 1;
  }
  std::FILE* out = std::fopen(outPath, "w");
  if (out == nullptr) {
    std::fprintf(stderr, "soakwatch: can't write %s\n", outPath);
    return 1;
  }
  std::fprintf(out, "pid %lu\n", pid);
  std::fflush(out);
  for (;;) {
    const DWORD handles = handleCount(process, pid);
    PROCESS_MEMORY_COUNTERS memory{};
    memory.cb = sizeof memory;
    if (GetProcessMemoryInfo(process, &memory, sizeof memory)) {
      // PagefileUsage rather than PrivateUsage: the same figure on Windows, and the only one of
      // the two that Wine fills in.
      std::fprintf(out, "sample %lld %lu %llu %llu\n", static_cast<long long>(clockMicros()), handles,
                   static_cast<unsigned long long>(memory.WorkingSetSize),
                   static_cast<unsigned long long>(memory.PagefileUsage));
      std::fflush(out);
    }
    if (WaitForSingleObject(process, everyMs) == WAIT_OBJECT_0) break;
  }
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  std::fprintf(out, "exit %lu\n", code);
  std::fclose(out);
  CloseHandle(process);
  return 0;
}

int atoms(const char* path) {
  std::FILE* in = std::fopen(path, "r");
  if (in == nullptr) {
    std::fprintf(stderr, "soakwatch: can't read %s\n", path);
    return 1;
  }
  char line[512];
  while (std::fgets(line, sizeof line, in) != nullptr) {
    line[std::strcspn(line, "\r\n")] = '\0';
    if (line[0] == '\0') continue;
    std::printf("atom %s %d\n", line, GlobalFindAtomA(line) != 0 ? 1 : 0);
  }
  std::fclose(in);
  return 0;
}

int closeWindow(const char* title) {
  HWND window = FindWindowA(nullptr, title);
  if (window == nullptr || !PostMessageA(window, WM_CLOSE, 0, 0)) {
    std::fprintf(stderr, "soakwatch: no window titled %s to close\n", title);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine::Reader app(
      "soakwatch.exe", "Watches a running program from outside for the soak run (scripts/soak.sh).",
      "OUT lines, each written at once: \"pid P\", then \"sample MICROS HANDLES WORKINGSET PRIVATE\"\n"
      "(QueryPerformanceCounter microseconds, the handle count, the working set, the private\n"
      "bytes), then \"exit CODE\". atoms prints \"atom NAME 1\" or \"atom NAME 0\" for each name.");
  std::string title;
  std::uint32_t everyMs = 0;
  std::string path;
  CommandLine::Reader& sampleCommand =
      app.command("sample",
                  "wait for a top-level window titled TITLE, then every EVERY_MS write one line to\n"
                  "OUT about its process, until the process ends");
  sampleCommand.value("TITLE", "", CommandLine::textInto(title), "the window's title").required();
  sampleCommand.value("EVERY_MS", "", CommandLine::unsignedInto(everyMs, 1, 3600000), "milliseconds between samples")
      .required();
  sampleCommand.value("OUT", "", CommandLine::textInto(path), "the file to write").required();
  CommandLine::Reader& atomsCommand =
      app.command("atoms", "for each name in FILE (one a line) print whether a global atom of that name exists");
  atomsCommand.value("FILE", "", CommandLine::textInto(path), "the names").required();
  CommandLine::Reader& closeCommand = app.command("close", "post a close request (WM_CLOSE) to the window");
  closeCommand.value("TITLE", "", CommandLine::textInto(title), "the window's title").required();

  const CommandLine::Parsed parsed = app.parse(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome != CommandLine::Outcome::Run) return CommandLine::finish(parsed, "soakwatch");
  if (sampleCommand.chosen()) return sample(title.c_str(), everyMs, path.c_str());
  if (atomsCommand.chosen()) return atoms(path.c_str());
  return closeWindow(title.c_str());
}
