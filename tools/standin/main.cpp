// standin.exe: a stand-in for the flight simulator's inter-process server, for tests, benchmarks
// and demonstrations without a simulator. It owns a top-level window of a server class, serves
// the request blocks that clients hand over with the registered message, and reports what it saw
// as one line per event, where --log or --report sends them; without them its console gets a few
// plain lines for a person trying the gauge. Faults are chosen on the command line (see --help,
// options.cpp).
//
// The window's message loop serves: an exchange is served inside the window procedure, while the
// client waits in SendMessageTimeoutA; a held exchange keeps taking messages, so the client's
// further attempts are seen and reported. A console or a pipe has a writer thread of its own
// (line_log/line_log.h), so a paused console or a full pipe never holds an exchange up.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "line_log/line_log.h"
#include "read_file/read_file.h"
#include "simserver/server_window.h"
#include "simserver/status_window.h"
#include "tools/standin/options.h"
#include "tools/standin/speed_profile.h"

namespace {

using namespace StandIn;
using namespace SimServer;

struct App {
  Options options;
  SpeedProfile profile;
  bool hasProfile = false;
  DataArea data;
  StatusWindow window;
  // Never destroyed: a writer thread may still be writing as the process ends, and must find
  // its queue there.
  LineLog::Log& file = *new LineLog::Log;     // --log FILE: the report lines
  LineLog::Log& console = *new LineLog::Log;  // standard output: the report lines with --report, else the notes
  std::int64_t startedMicros = 0;
  std::uint32_t exchanges = 0;
  std::string lastBlock;
  bool exitRequested = false;  // --exit-after reached
  bool quit = false;           // the window was closed
  bool faultsArmed = false;    // --faults-after-file: the file has appeared
};

// Global because the callbacks handed to StatusOwner take no argument through which it could be
// passed.
App app;

// Up to this many report lines wait for a console or a pipe (half a minute of exchanges); a
// note is one line in many seconds. A file on disk takes each line at once.
constexpr LineLog::Setup ReportLines{1 << 16, LineLog::Disk::AtOnce};
constexpr LineLog::Setup NoteLines{64, LineLog::Disk::AtOnce};

// One report line, to the outputs that take them. A log file holds it once this returns, so a
// test reading the log after an exchange's answer finds that exchange's lines.
void report(const char* format, ...) {
  const bool toConsole = app.options.report && app.console.started();
  if (!app.file.started() && !toConsole) return;
  va_list args;
  va_start(args, format);
  if (app.file.started()) {
    va_list copy;
    va_copy(copy, args);
    app.file.lineV(format, copy);
    va_end(copy);
  }
  if (toConsole) app.console.lineV(format, args);
  va_end(args);
}

// One plain line on the console for a person, where the report lines do not go.
void note(const char* format, ...) {
  if (app.options.report) return;
  va_list args;
  va_start(args, format);
  app.console.lineV(format, args);
  va_end(args);
}

// Profile speeds and outages are both timed from here, so startedMicros must be set before either
// is used.
double secondsSinceStart() { return static_cast<double>(clockMicros() - app.startedMicros) / 1e6; }

// The speeds to serve now; a faulty exchange may serve the fault speeds instead.
void refreshSpeeds(bool faulty = false) {
  // Later sources override earlier ones: the fixed speed, then the profile, then the fault speed.
  // With --speed1 2000 and --fault-speed1 99 a faulty exchange serves 99, and the next tick, which
  // isn't faulty, sets 2000 again.
  double speed1 = app.options.speed1;
  double speed2 = app.options.speed2;
  if (app.hasProfile) speedsAt(app.profile, secondsSinceStart(), speed1, speed2);
  if (faulty && app.options.faultSpeed1Given) speed1 = app.options.faultSpeed1;
  if (faulty && app.options.faultSpeed2Given) speed2 = app.options.faultSpeed2;
  app.data.setSpeeds(speed1, speed2);
}

void refreshVersionWords(std::uint32_t exchange) {
  // With --versions-after 3, exchanges 1 to 3 find zeros and exchange 4 is the first to find the
  // words.
  const bool filled = !app.options.versionsNever && exchange > app.options.versionsAfter;
  app.data.setVersionWords(filled ? app.options.serverVersion : 0,
                           filled ? app.options.effectiveSimulatorVersion() : 0);
}

std::string hexBytes(const std::uint8_t* bytes, std::uint32_t size) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  // The high half of a byte comes first, so 0x2A gives "2A". A 20-byte write shows 32 digits and
  // then the dots.
  for (std::uint32_t i = 0; i < size && i < 16; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xF];
  }
  if (size > 16) text += "...";
  return text;
}

// Runs before the parse error is looked at, so the records ahead of a bad one are reported too.
// The index counts from 1, as --corrupt does.
void reportRecords(std::uint32_t exchange, const ParsedBlock& parsed, const std::uint8_t* copy) {
  std::uint32_t index = 0;
  for (const Record& record : parsed.records) {
    ++index;
    if (record.type == 1) {
      report("read %u.%u offset=0x%X size=%u dest=0x%X", exchange, index, record.offset, record.size,
             record.destination);
    } else {
      // A write's data starts 12 bytes into its record; it is taken from the block's copy, not
      // from the live block.
      report("write %u.%u offset=0x%X size=%u data=%s", exchange, index, record.offset, record.size,
             hexBytes(copy + record.position + 12, record.size).c_str());
    }
  }
}

// Takes messages, including the client's further attempts, for `ms` milliseconds or for ever.
void holdMessages(bool forever, DWORD ms) {
  const std::int64_t holdStarted = clockMs();
  for (;;) {
    const std::int64_t held = clockMs() - holdStarted;
    if (!forever && held >= ms) return;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, forever ? INFINITE : static_cast<DWORD>(ms - held), QS_ALLINPUT);
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        app.quit = true;
        return;
      }
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
  }
}

// Serves one exchange's block; returns the answer, 0 for a block that can't be served, and
// sets `served` when the records were served.
LRESULT serveBlockNamedBy(WPARAM atom, std::uint32_t exchange, bool faulty, bool& served) {
  served = false;
  ExchangeBlock block(atom);
  if (block.status() == ExchangeBlock::Status::UnknownAtom) {
    report("exchange %u block=?", exchange);
    report("refuse %u unknown-atom", exchange);
    return 0;
  }
  app.lastBlock = block.name();
  report("exchange %u block=%s", exchange, block.name().c_str());
  if (faulty && app.options.delayMs != 0) Sleep(app.options.delayMs);
  if (block.status() != ExchangeBlock::Status::Ok) {
    report("refuse %u %s", exchange, block.statusName());
    return 0;
  }
  // Done after the delay, so profile speeds belong to the moment of serving and not to the
  // message's arrival.
  refreshVersionWords(exchange);
  refreshSpeeds(faulty);
  const ParsedBlock& parsed = block.parse();
  reportRecords(exchange, parsed, block.copy().data());
  // The block is refused as a whole: serve isn't reached, even for good records before the bad
  // one. With two good records in the list the refusal names record 3.
  if (parsed.error != BlockError::None) {
    report("refuse %u %s record=%u", exchange, blockErrorName(parsed.error),
           static_cast<unsigned>(parsed.records.size() + 1));
    return 0;
  }
  block.serve(app.data);
  served = true;
  LRESULT answer = 1;
  if (faulty) {
    // The type words are changed in the live block and only after serve, so the records are still
    // served by their real types. A number past the last record is skipped without a report line,
    // such as 3 in an exchange of two records.
    for (const Corruption& corruption : app.options.corruptions) {
      if (corruption.record > parsed.records.size()) continue;
      setTypeWord(block.live(), parsed.records[corruption.record - 1], corruption.value);
      report("corrupt %u.%u type=0x%X", exchange, corruption.record, corruption.value);
    }
    // Refused blocks have returned before this, so they are answered 0 whatever --answer says.
    if (app.options.answerGiven) answer = static_cast<LRESULT>(app.options.answer);
  }
  return answer;
}

LRESULT serveExchange(WPARAM atom) {
  // Kept in a local because a nested exchange raises app.exchanges during a hold, and this one
  // must still report its own number.
  const std::uint32_t exchange = ++app.exchanges;
  // Looked for at each exchange until found, then never again, so deleting the file later changes
  // nothing. If it is first seen at exchange 7, faultsAfter becomes 6 and exchange 7 is already
  // the first faulty one.
  if (!app.options.faultsAfterFile.empty() && !app.faultsArmed &&
      GetFileAttributesA(app.options.faultsAfterFile.c_str()) != INVALID_FILE_ATTRIBUTES) {
    app.faultsArmed = true;
    app.options.faultsAfter = exchange - 1;
    report("faults from %u", exchange);
  }
  const bool faulty = (app.options.faultsAfterFile.empty() || app.faultsArmed) && app.options.faultyExchange(exchange);
  bool served = false;
  const LRESULT answer = serveBlockNamedBy(atom, exchange, faulty, served);
  // The hold follows the serving, so the records have been served even if the client gives up
  // waiting. A refused block is not held.
  if (served && faulty && (app.options.holdForever || app.options.holdMs != 0)) {
    if (app.options.holdForever) {
      report("hold %u forever", exchange);
    } else {
      report("hold %u %u", exchange, app.options.holdMs);
    }
    holdMessages(app.options.holdForever, app.options.holdMs);
  }
  report("answer %u %lld", exchange, static_cast<long long>(answer));
  // Only a flag, because the window procedure must first return the answer to the client; main's
  // loop ends afterwards.
  if (app.options.exitAfter != 0 && exchange >= app.options.exitAfter) app.exitRequested = true;
  return answer;
}

// The speeds the stand-in serves, in a few words; and below, its outages.
std::string servedSpeeds() {
  char text[160];
  if (app.options.profile == "demo") {
    return "the demo flight: engine 1 near 2100 rpm, engine 2 drifting up to 40 rpm either side";
  }
  if (app.hasProfile) return "speeds from the profile " + app.options.profile;
  std::snprintf(text, sizeof text, "engine 1 at %.0f rpm, engine 2 at %.0f rpm", app.options.speed1,
                app.options.speed2);
  return text;
}

std::string outageSchedule() {
  if (app.options.outageEvery <= 0.0) return "";
  char text[96];
  std::snprintf(text, sizeof text, "away %g s after every %g s up", app.options.outageFor, app.options.outageEvery);
  return text;
}

std::vector<std::string> statusLines() {
  char lines[4][160];
  std::snprintf(lines[0], sizeof lines[0], "class %s, process %lu", app.options.windowClass.c_str(),
                static_cast<unsigned long>(GetCurrentProcessId()));
  std::snprintf(lines[1], sizeof lines[1], "exchanges: %u", app.exchanges);
  std::snprintf(lines[2], sizeof lines[2], "block: %s", app.lastBlock.empty() ? "-" : app.lastBlock.c_str());
  std::snprintf(lines[3], sizeof lines[3], "engine 1: %.1f%s   engine 2: %.1f%s", app.data.speed(1),
                app.data.speedHeldByClient(1) ? " (client)" : "", app.data.speed(2),
                app.data.speedHeldByClient(2) ? " (client)" : "");
  std::vector<std::string> shown{lines[0], lines[1], lines[2], lines[3]};
  if (app.hasProfile || app.options.outageEvery > 0.0) {
    const std::string outages = outageSchedule();
    shown.push_back((app.options.profile == "demo" ? std::string("demo flight") : servedSpeeds()) +
                    (outages.empty() ? "" : "; " + outages));
  }
  return shown;
}

bool openWindow() {
  const std::string title = "Simulator stand-in (" + app.options.windowClass + ")";
  return app.window.open(title, 360, 130, app.options.hidden);
}

bool loadProfile() {
  if (app.options.profile.empty()) return true;
  app.hasProfile = true;
  if (app.options.profile == "demo") {
    app.profile = demoProfile();
    return true;
  }
  const std::optional<std::string> read = readWholeFile(app.options.profile);
  const std::string text = read.value_or(std::string());
  std::string error;
  if (!read) {
    std::fprintf(stderr, "standin: can't read the profile %s\n", app.options.profile.c_str());
    return false;
  }
  if (!parseProfile(text, app.profile, error)) {
    std::fprintf(stderr, "standin: profile %s: %s\n", app.options.profile.c_str(), error.c_str());
    return false;
  }
  app.profile.loop = app.options.loop;
  return true;
}

bool openOutputs() {
  // Without a console (started from a program that gave it none) there is nothing to write to;
  // should its writer not start, the console's lines alone are lost.
  app.console.openStandardOutput(app.options.report ? ReportLines : NoteLines);
  if (app.options.logPath.empty()) return true;
  // Shared for reading, so a test can read the log while the stand-in runs.
  if (!app.file.openFile(app.options.logPath, ReportLines)) {
    std::fprintf(stderr, "standin: can't write the log %s\n", app.options.logPath.c_str());
    return false;
  }
  return true;
}

// A failure here is not reported and doesn't stop the server.
void writeReadyFile() {
  if (app.options.readyFile.empty()) return;
  HANDLE file = CreateFileA(app.options.readyFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  char text[64];
  const int length = std::snprintf(text, sizeof text, "ready pid=%lu\n", static_cast<unsigned long>(GetCurrentProcessId()));
  DWORD written = 0;
  WriteFile(file, text, static_cast<DWORD>(length), &written, nullptr);
  CloseHandle(file);
}

// Closes or reopens the window when the outage schedule says so.
void followOutageSchedule() {
  const bool up = windowUpAt(secondsSinceStart(), app.options.outageEvery, app.options.outageFor);
  if (!up && app.window.isOpen()) {
    app.window.close();
    report("outage begin");
    note("standin: away for %g s, as a simulator that was closed: the gauge's lamp flickers until it is back",
         app.options.outageFor);
  } else if (up && !app.window.isOpen() && openWindow()) {
    report("outage end");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const CommandLine::Parsed parsed = parseOptions(args, app.options);
  if (parsed.outcome != CommandLine::Outcome::Run) return CommandLine::finish(parsed, "standin");
  if (!loadProfile() || !openOutputs()) return 2;
  app.startedMicros = clockMicros();
  refreshVersionWords(1);
  refreshSpeeds();

  StatusOwner owner;
  owner.exchange = serveExchange;
  owner.tick = [] { refreshSpeeds(); };
  owner.lines = statusLines;
  if (!app.window.registerClass(app.options.windowClass, owner) || !openWindow()) {
    std::fprintf(stderr, "standin: can't set up the server window (error %lu)\n", GetLastError());
    return 1;
  }
  report("ready pid=%lu class=%s window=0x%llX", static_cast<unsigned long>(GetCurrentProcessId()),
         app.options.windowClass.c_str(), static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(app.window.handle())));
  writeReadyFile();
  const std::string outages = outageSchedule();
  note("standin: serving the simulator's data (window class %s) with %s%s%s. Start vek.exe; "
       "close the stand-in's window or press Ctrl+C to end it.",
       app.options.windowClass.c_str(), servedSpeeds().c_str(), outages.empty() ? "" : "; ", outages.c_str());

  while (!app.quit && !app.exitRequested) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    MSG message;
    while (!app.quit && PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        app.quit = true;
        break;
      }
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
    if (!app.quit && !app.exitRequested) followOutageSchedule();
  }
  if (app.exitRequested) {
    report("exit after %u exchanges", app.exchanges);
  } else {
    report("exit closed");
  }
  app.window.close();
  // A file takes its lines at once; a console or a pipe that holds them back must not keep the
  // process from ending.
  app.file.drain(5000);
  app.console.drain(1000);
  return 0;
}
