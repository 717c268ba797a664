// gauge_probe: looks at and pokes the gauge from another process, as a user or another program
// would. Prints key=value lines for the end-to-end tests.
//
//   gauge_probe window TITLE [TIMEOUT_MS]   wait for a top-level window, print its properties
//   gauge_probe gone TITLE [TIMEOUT_MS]     wait until no window has the title
//   gauge_probe close TITLE                 post WM_CLOSE to it
//   gauge_probe move TITLE X Y              move its outer top-left corner to (X, Y)
//   gauge_probe drag TITLE X Y COUNT [close]
//                                           move it to (X, Y), then raise COUNT moves at once,
//                                           as a drag does; then WM_CLOSE right behind them
//   gauge_probe minimise TITLE              minimise it as the taskbar does (WM_SYSCOMMAND)
//   gauge_probe count TITLE                 print how many top-level windows have the title
//   gauge_probe close-all TITLE             post WM_CLOSE to every one of them, back to back
//   gauge_probe box CAPTION OWNER_TITLE [TIMEOUT_MS]
//                                           wait for a message box, print its text (hex bytes),
//                                           owner and the owner window's state, then press OK
//   gauge_probe atom NAME                   print whether a global atom of that name exists
//   gauge_probe hold FILE MS                hold FILE open with no sharing for MS milliseconds
//   gauge_probe icon EXE                    print whether EXE's icon resource 1 loads
//   gauge_probe attributes FILE [hide]      print FILE's attributes (hex); hide it first
//   gauge_probe hold-move TITLE MS          start a keyboard move of the window (the system's
//                                           modal move loop, as a title-bar drag does), hold it
//                                           MS milliseconds, end it with Return; print when the
//                                           loop was seen to start and end (microseconds of
//                                           QueryPerformanceCounter)
//   gauge_probe idle MAX_SECONDS            join the desktop and stay until standard input
//                                           ends (or MAX_SECONDS pass): one idle process that
//                                           keeps Wine's desktop up between test cases
//
//   gauge_probe watch TITLE RVA MS          read the 32-bit value at RVA (0x..., from the
//                                           start of the window's program in memory) every
//                                           millisecond for MS milliseconds; print each value
//                                           that differs from the one before, in order
//
// A missing or bad argument ends it with exit code 2 and a message naming the argument.
#include <windows.h>
#include <psapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/command_line.h"

#include "common/clock.h"

namespace {

struct TitledWindows {
  const char* title;
  HWND found[64];
  int count;
};

BOOL CALLBACK collectTitled(HWND window, LPARAM param) {
  auto* windows = reinterpret_cast<TitledWindows*>(param);
  char title[256] = {};
  GetWindowTextA(window, title, sizeof(title));
  if (std::strcmp(title, windows->title) == 0 && windows->count < 64) {
    windows->found[windows->count++] = window;
  }
  return TRUE;
}

HWND waitForWindow(const char* className, const char* title, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  for (;;) {
    HWND window = FindWindowA(className, title);
    if (window) return window;
    if (GetTickCount() - start >= timeoutMs) return nullptr;
    Sleep(20);
  }
}

int printWindow(HWND window) {
  RECT outer{}, client{};
  GetWindowRect(window, &outer);
  GetClientRect(window, &client);
  POINT origin{0, 0};
  ClientToScreen(window, &origin);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  char className[256] = {};
  GetClassNameA(window, className, sizeof(className));
  std::printf("found=1\n");
  std::printf("class=%s\n", className);
  std::printf("style=0x%08lX\n", static_cast<unsigned long>(GetWindowLongA(window, GWL_STYLE)));
  std::printf("exstyle=0x%08lX\n", static_cast<unsigned long>(GetWindowLongA(window, GWL_EXSTYLE)));
  std::printf("client_width=%ld\nclient_height=%ld\n", client.right, client.bottom);
  std::printf("outer_left=%ld\nouter_top=%ld\nouter_right=%ld\nouter_bottom=%ld\n", outer.left,
              outer.top, outer.right, outer.bottom);
  std::printf("client_x=%ld\nclient_y=%ld\n", origin.x, origin.y);
  std::printf("visible=%d\nenabled=%d\n", IsWindowVisible(window) ? 1 : 0,
              IsWindowEnabled(window) ? 1 : 0);
  std::printf("iconic=%d\n", IsIconic(window) ? 1 : 0);
  std::printf("parent=%p\nowner=%p\n", static_cast<void*>(GetParent(window)),
              static_cast<void*>(GetWindow(window, GW_OWNER)));
  std::printf("pid=%lu\n", static_cast<unsigned long>(pid));
  HWND child = GetWindow(window, GW_CHILD);
  if (child) {
    GetClassNameA(child, className, sizeof(className));
    RECT childRect{};
    GetWindowRect(child, &childRect);
    std::printf("child_class=%s\nchild_width=%ld\nchild_height=%ld\n", className,
                childRect.right - childRect.left, childRect.bottom - childRect.top);
  }
  return 0;
}

int pressBoxOk(const char* caption, const char* ownerTitle, DWORD timeoutMs) {
  HWND box = waitForWindow("#32770", caption, timeoutMs);
  if (!box) {
    std::printf("found=0\n");
    return 1;
  }
  std::printf("found=1\n");
  // The box is found as soon as it exists; give it a moment to fill in and show its controls.
  const DWORD start = GetTickCount();
  while (!IsWindowVisible(box) && GetTickCount() - start < 5000) Sleep(20);
  Sleep(200);
  // The text is the box's static control; print its bytes so the code page can be checked.
  char text[512] = {};
  for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    char className[64] = {};
    GetClassNameA(child, className, sizeof(className));
    if (lstrcmpiA(className, "Static") == 0 && GetWindowTextA(child, text, sizeof(text)) > 0) break;
  }
  std::printf("text_hex=");
  for (const char* p = text; *p; ++p) std::printf("%02X", static_cast<unsigned char>(*p));
  std::printf("\n");
  HWND owner = GetWindow(box, GW_OWNER);
  HWND gauge = FindWindowA(nullptr, ownerTitle);
  std::printf("owned_by_gauge=%d\n", owner != nullptr && owner == gauge ? 1 : 0);
  std::printf("gauge_enabled=%d\n", gauge && IsWindowEnabled(gauge) ? 1 : 0);
  std::printf("buttons=");
  for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    char className[64] = {};
    GetClassNameA(child, className, sizeof(className));
    if (lstrcmpiA(className, "Button") == 0 && IsWindowVisible(child)) {
      char label[64] = {};
      GetWindowTextA(child, label, sizeof(label));
      std::printf("[%s]", label);
    }
  }
  std::printf("\n");
  std::fflush(stdout);
  PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  return 0;
}

// Whether the thread is inside a modal move or size loop.
bool inMoveLoop(DWORD thread) {
  GUITHREADINFO info{};
  info.cbSize = sizeof(info);
  return GetGUIThreadInfo(thread, &info) && (info.flags & GUI_INMOVESIZE) != 0;
}

bool waitMoveLoop(DWORD thread, bool inside, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  while (inMoveLoop(thread) != inside) {
    if (GetTickCount() - start >= timeoutMs) return false;
    Sleep(1);
  }
  return true;
}

// SC_MOVE with no hit-test code is the keyboard move of the window menu: the window's thread
// runs the move loop inside DispatchMessage until Return or Escape arrives, drawing nothing
// of its own meanwhile, as while a user drags the title bar.
int holdMoveLoop(HWND window, DWORD holdMs) {
  const DWORD thread = GetWindowThreadProcessId(window, nullptr);
  PostMessageA(window, WM_SYSCOMMAND, SC_MOVE, 0);
  if (!waitMoveLoop(thread, true, 10000)) {
    std::printf("entered=0\n");
    return 1;
  }
  std::printf("entered=1\nentered_us=%lld\n", static_cast<long long>(clockMicros()));
  Sleep(holdMs);
  std::printf("held_throughout=%d\n", inMoveLoop(thread) ? 1 : 0);
  const long long released = clockMicros();
  PostMessageA(window, WM_KEYDOWN, VK_RETURN, 0);
  const bool left = waitMoveLoop(thread, false, 10000);
  std::printf("released_us=%lld\nleft=%d\n", released, left ? 1 : 0);
  return left ? 0 : 1;
}

DWORD WINAPI readUntilEnd(void*) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  char buffer[256];
  DWORD read = 0;
  while (ReadFile(input, buffer, sizeof buffer, &read, nullptr) && read > 0) {
  }
  return 0;
}

// Wine closes its desktop process about a second after the last process that uses it ends,
// and the next process to open a window starts it again. Staying attached keeps it up.
int idle(DWORD maxMs) {
  std::printf("desktop=%p\n", static_cast<void*>(GetDesktopWindow()));
  std::fflush(stdout);
  HANDLE reader = CreateThread(nullptr, 0, readUntilEnd, nullptr, 0, nullptr);
  if (reader == nullptr) return 1;
  WaitForSingleObject(reader, maxMs);
  return 0;
}

// watch: reads the value the way a debugger would, from the memory of the process that owns
// the window, at its main program's load address plus rva.
int watchValue(const char* title, std::uint32_t rva, std::uint32_t ms) {
  HWND window = FindWindowA(nullptr, title);
  DWORD pid = 0;
  if (!window || !GetWindowThreadProcessId(window, &pid)) {
    std::printf("found=0\n");
    return 1;
  }
  std::printf("found=1\n");
  HANDLE process = OpenProcess(PROCESS_VM_READ | PROCESS_QUERY_INFORMATION, FALSE, pid);
  HMODULE program = nullptr;
  DWORD needed = 0;
  // The first module a process lists is its program.
  if (!process || !EnumProcessModules(process, &program, sizeof(program), &needed) || !program) {
    std::printf("read=0\n");
    return 1;
  }
  const char* at = reinterpret_cast<const char*>(program) + rva;
  std::string values;
  std::int32_t last = 0;
  bool any = false;
  const std::int64_t end = clockMicros() + std::int64_t{ms} * 1000;
  while (clockMicros() < end) {
    std::int32_t value = 0;
    SIZE_T got = 0;
    if (!ReadProcessMemory(process, at, &value, sizeof(value), &got) || got != sizeof(value)) {
      std::printf("read=0\n");
      CloseHandle(process);
      return 1;
    }
    if (!any || value != last) {
      values += (any ? "," : "") + std::to_string(value);
      last = value;
      any = true;
    }
    Sleep(1);
  }
  CloseHandle(process);
  std::printf("read=1\nvalues=%s\n", values.c_str());
  return 0;
}

// The arguments of every command, as the command line gave them.
struct Arguments {
  std::string title;   // TITLE, CAPTION, NAME, FILE or EXE
  std::string owner;   // box: OWNER_TITLE
  std::uint32_t timeoutMs = 20000;
  int x = 0;
  int y = 0;
  int count = 0;
  std::uint32_t ms = 0;  // hold, hold-move, watch: MS; idle: MAX_SECONDS
  std::uint32_t rva = 0;  // watch: RVA
  bool word = false;     // drag: close; attributes: hide
};

// A take for an optional last word that must be `word` itself.
CommandLine::Take exactly(const char* word, bool& given) {
  return [word, &given](const std::string& text) {
    if (text != word) return std::string("only \"") + word + "\"";
    given = true;
    return std::string();
  };
}

constexpr std::uint32_t MostMs = 86400000;  // a day

// Reads the command line into `arguments`; `command` names the command given.
CommandLine::Parsed readCommandLine(int argc, char** argv, Arguments& arguments, std::string& command) {
  CommandLine::Reader app("gauge_probe.exe",
                          "Looks at and pokes the gauge from another process, as a user or another program\n"
                          "would. Prints key=value lines for the end-to-end tests.");
  auto addTitle = [&](CommandLine::Reader* to, const char* name, const char* description) {
    to->value(name, "", CommandLine::textInto(arguments.title), description).required();
  };
  auto addTimeout = [&](CommandLine::Reader* to) {
    to->value("TIMEOUT_MS", "", CommandLine::unsignedInto(arguments.timeoutMs, 0, MostMs), "how long to wait")
        .shownDefault("20000");
  };
  auto addPlace = [&](CommandLine::Reader* to) {
    to->value("X", "", CommandLine::integerInto(arguments.x, -32768, 32767), "left, in screen pixels").required();
    to->value("Y", "", CommandLine::integerInto(arguments.y, -32768, 32767), "top, in screen pixels").required();
  };
  auto addMs = [&](CommandLine::Reader* to, const char* name, std::uint32_t least, std::uint32_t most,
                   const char* description) {
    to->value(name, "", CommandLine::unsignedInto(arguments.ms, least, most), description).required();
  };

  CommandLine::Reader* to = &app.command("window", "wait for a top-level window, print its properties");
  addTitle(to, "TITLE", "the window's title");
  addTimeout(to);
  to = &app.command("gone", "wait until no window has the title");
  addTitle(to, "TITLE", "the window's title");
  addTimeout(to);
  to = &app.command("close", "post WM_CLOSE to it");
  addTitle(to, "TITLE", "the window's title");
  to = &app.command("move", "move its outer top-left corner to (X, Y)");
  addTitle(to, "TITLE", "the window's title");
  addPlace(to);
  to = &app.command("drag",
                    "move it to (X, Y), then raise COUNT moves at once, as a drag does;\n"
                    "then WM_CLOSE right behind them");
  addTitle(to, "TITLE", "the window's title");
  addPlace(to);
  to->value("COUNT", "", CommandLine::integerInto(arguments.count, 0, 1000000), "moves to raise").required();
  to->value("close", "", exactly("close", arguments.word), "close the window right behind the moves");
  to = &app.command("minimise", "minimise it as the taskbar does (WM_SYSCOMMAND)");
  addTitle(to, "TITLE", "the window's title");
  to = &app.command("count", "print how many top-level windows have the title");
  addTitle(to, "TITLE", "the windows' title");
  to = &app.command("close-all", "post WM_CLOSE to every one of them, back to back");
  addTitle(to, "TITLE", "the windows' title");
  to = &app.command("box",
                    "wait for a message box, print its text (hex bytes), owner and the\n"
                    "owner window's state, then press OK");
  addTitle(to, "CAPTION", "the box's caption");
  to->value("OWNER_TITLE", "", CommandLine::textInto(arguments.owner), "its owner's title").required();
  addTimeout(to);
  to = &app.command("atom", "print whether a global atom of that name exists");
  addTitle(to, "NAME", "the atom's name");
  to = &app.command("hold", "hold FILE open with no sharing for MS milliseconds");
  addTitle(to, "FILE", "the file");
  addMs(to, "MS", 0, MostMs, "how long");
  to = &app.command("icon", "print whether EXE's icon resource 1 loads");
  addTitle(to, "EXE", "the program");
  to = &app.command("attributes", "print FILE's attributes (hex); hide it first");
  addTitle(to, "FILE", "the file");
  to->value("hide", "", exactly("hide", arguments.word), "set its hidden attribute first");
  to = &app.command("hold-move",
                    "start a keyboard move of the window (the system's modal move\n"
                    "loop, as a title-bar drag does), hold it MS milliseconds, end it\n"
                    "with Return; print when the loop was seen to start and end\n"
                    "(microseconds of QueryPerformanceCounter)");
  addTitle(to, "TITLE", "the window's title");
  addMs(to, "MS", 0, MostMs, "how long");
  to = &app.command("idle",
                    "join the desktop and stay until standard input ends (or\n"
                    "MAX_SECONDS pass): one idle process that keeps Wine's desktop up\n"
                    "between test cases");
  addMs(to, "MAX_SECONDS", 1, 86400, "the longest stay");

  to = &app.command("watch",
                    "read the 32-bit value at RVA (from the start of the window's\n"
                    "program in memory) every millisecond for MS milliseconds;\n"
                    "print each value that differs from the one before, in order");
  addTitle(to, "TITLE", "the window's title");
  to->value("RVA", "", CommandLine::unsignedInto(arguments.rva, 0, 0x7FFFFFFF),
            "the value's place in the program, 0x... (nm's address less the image base)")
      .required();
  addMs(to, "MS", 1, MostMs, "how long");

  const CommandLine::Parsed parsed = app.parse(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome == CommandLine::Outcome::Run) command = app.chosenCommand();
  return parsed;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments;
  std::string command;
  const CommandLine::Parsed parsed = readCommandLine(argc, argv, arguments, command);
  if (parsed.outcome != CommandLine::Outcome::Run) return CommandLine::finish(parsed, "gauge_probe");
  const char* title = arguments.title.c_str();
  if (command == "window") {
    HWND window = waitForWindow(nullptr, title, arguments.timeoutMs);
    if (!window) {
      std::printf("found=0\n");
      return 1;
    }
    return printWindow(window);
  }
  if (command == "gone") {
    const DWORD start = GetTickCount();
    while (FindWindowA(nullptr, title)) {
      if (GetTickCount() - start >= arguments.timeoutMs) {
        std::printf("gone=0\n");
        return 1;
      }
      Sleep(20);
    }
    std::printf("gone=1\n");
    return 0;
  }
  if (command == "close" || command == "move") {
    HWND window = FindWindowA(nullptr, title);
    if (!window) {
      std::printf("found=0\n");
      return 1;
    }
    if (command == "close") {
      PostMessageA(window, WM_CLOSE, 0, 0);
    } else {
      SetWindowPos(window, nullptr, arguments.x, arguments.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    std::printf("found=1\n");
    return 0;
  }
  if (command == "drag") {
    HWND window = FindWindowA(nullptr, title);
    if (!window) {
      std::printf("found=0\n");
      return 1;
    }
    SetWindowPos(window, nullptr, arguments.x, arguments.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    // A drag's move loop raises the moves inside one dispatch; notifications sent from here do
    // not wait for the gauge, pile up, and are all delivered at its next look at its queue.
    POINT client{0, 0};
    ClientToScreen(window, &client);
    for (int step = 0; step < arguments.count; ++step) {
      SendNotifyMessageA(window, WM_MOVE, 0, MAKELPARAM(client.x, client.y));
    }
    if (arguments.word) PostMessageA(window, WM_CLOSE, 0, 0);
    std::printf("found=1\n");
    return 0;
  }
  if (command == "count" || command == "close-all") {
    TitledWindows windows{title, {}, 0};
    EnumWindows(collectTitled, reinterpret_cast<LPARAM>(&windows));
    if (command == "close-all") {
      for (int i = 0; i < windows.count; ++i) PostMessageA(windows.found[i], WM_CLOSE, 0, 0);
    }
    std::printf("count=%d\n", windows.count);
    return 0;
  }
  if (command == "minimise") {
    HWND window = FindWindowA(nullptr, title);
    if (!window) {
      std::printf("found=0\n");
      return 1;
    }
    // Works without a minimise box, as the taskbar's menu does.
    PostMessageA(window, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    std::printf("found=1\n");
    return 0;
  }
  if (command == "attributes") {
    if (arguments.word) {
      const DWORD before = GetFileAttributesA(title);
      if (before == INVALID_FILE_ATTRIBUTES || !SetFileAttributesA(title, before | FILE_ATTRIBUTE_HIDDEN)) {
        std::printf("attributes=none\n");
        return 1;
      }
    }
    const DWORD attributes = GetFileAttributesA(title);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      std::printf("attributes=none\n");
      return 1;
    }
    std::printf("attributes=0x%lX\n", static_cast<unsigned long>(attributes));
    return 0;
  }
  if (command == "box") return pressBoxOk(title, arguments.owner.c_str(), arguments.timeoutMs);
  if (command == "atom") {
    std::printf("atom_exists=%d\n", GlobalFindAtomA(title) != 0 ? 1 : 0);
    return 0;
  }
  if (command == "icon") {
    // Class data of another process is out of reach under Wine, so the icon is checked at its
    // source: resource 1 of the program, loaded as an icon in the sizes the system uses.
    HMODULE module = LoadLibraryExA(title, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    int sizes = 0;
    for (int size : {16, 32, 48}) {
      HANDLE icon = module ? LoadImageA(module, MAKEINTRESOURCEA(1), IMAGE_ICON, size, size, 0)
                           : nullptr;
      if (icon) ++sizes;
    }
    std::printf("icon_sizes=%d\n", sizes);
    return sizes > 0 ? 0 : 1;
  }
  if (command == "hold") {
    HANDLE file = CreateFileA(title, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      std::printf("held=0\n");
      return 1;
    }
    std::printf("held=1\n");
    std::fflush(stdout);
    Sleep(arguments.ms);
    CloseHandle(file);
    return 0;
  }
  if (command == "idle") return idle(arguments.ms * 1000);
  if (command == "watch") return watchValue(title, arguments.rva, arguments.ms);
  // hold-move
  HWND window = FindWindowA(nullptr, title);
  if (!window) {
    std::printf("found=0\n");
    return 1;
  }
  std::printf("found=1\n");
  return holdMoveLoop(window, arguments.ms);
}
