/*
 * Turns the command line into an Options that main.cpp reads while serving. Four helpers register
 * the options by group, each tied to a field of the caller's Options, so parsing fills the fields
 * directly. Once parsing succeeds, the demo's settings are laid over the result, because they
 * depend on which options were given. The help texts sit beside the code and describe behaviour
 * that main.cpp carries out.
 */
#include "tools/standin/options.h"

#include "version/version.h"

namespace StandIn {
namespace {

// The reported range 0x3304..0x330B is the two 4-byte version words together, so the client's
// 0x330A lies in the upper half of the word at 0x3308.
const char* const Description =
    "A stand-in for the flight simulator's inter-process server.\n"
    "\n"
    "It opens a top-level window of class UIPCMAIN (or another class), answers the registered\n"
    "message \"FsasmLib:IPC\" by serving the read and write records of the request block named\n"
    "by the message's atom, and keeps a 64 KiB data area: the server version word at 0x3304,\n"
    "the simulator version word at 0x3308, the engine speeds (doubles) at 0x2400 and 0x2500.\n"
    "A block that is malformed (a record past its end or outside the data area, an unknown\n"
    "type, no end marker) or can't be opened is answered 0. Closing the window ends it.\n"
    "Writes to 0x3304..0x330B (the client's 2002 at 0x330A) are reported, not stored; a client's\n"
    "write to a speed's 8 bytes holds that speed from then on.\n"
    "\n"
    "Started with no options (a double-click), it flies the demo flight, as --demo, and says so.\n"
    "It writes the report lines below only where --log or --report sends them; otherwise its\n"
    "console gets a few plain lines: what it serves, and each outage.\n";

// The line formats are typed by hand here and again in main.cpp's report calls; a change to one
// needs the same change to the other.
const char* const Footer =
    "The faults apply to every exchange after the first N of --faults-after N (default 0).\n"
    "Numbers are decimal, or hexadecimal with 0x. Report lines, one per event (a log file gets\n"
    "them at once; the server never waits for a console or a pipe: lines it can't take in time\n"
    "are dropped and counted):\n"
    "  ready pid=P class=NAME window=0xH\n"
    "  exchange N block=NAME            a message arrived (block=? if its atom is unknown)\n"
    "  read N.I offset=0xH size=S dest=0xH\n"
    "  write N.I offset=0xH size=S data=HEX   (first 16 bytes, then ...)\n"
    "  corrupt N.I type=0xH\n"
    "  refuse N REASON                  then answer N 0\n"
    "  faults from N\n"
    "  hold N MS|forever\n"
    "  answer N V\n"
    "  outage begin | outage end\n"
    "  (N lines dropped: the output fell behind)\n"
    "  exit after N exchanges | exit closed";

// The run command's demo flight (scripts/run.sh): the demo profile, away 4 s after every 20 s.
constexpr double DemoOutageEvery = 20.0;
// Replaces the 3 s that the help gives as the default of --outage-for, when the demo flies and
// that option is absent.
constexpr double DemoOutageFor = 4.0;

using CommandLine::readSigned;
// The largest 32-bit value, given as the limit where a number needs no narrower range.
constexpr std::uint32_t Any32 = 0xFFFFFFFFu;


// A speed for faulty exchanges, marked as given.
CommandLine::Take faultSpeedInto(double& target, bool& given) {
  // The returned function outlives this call, so it holds its own copy of take but a reference to
  // given, which must stay valid until parsing ends. The flag is needed because 0 is a usable
  // speed and can't mean "not given".
  const CommandLine::Take take = CommandLine::numberInto(target);
  return [take, &given](const std::string& text) {
    given = true;
    return take(text);
  };
}

void addServerOptions(CommandLine::Reader& app, Options& options) {
  app.value("--class", "NAME", CommandLine::textInto(options.windowClass),
            "window class: UIPCMAIN or FS98MAIN, the fallback class")
      .shownDefault(options.windowClass);
  // Limited to 16 bits so that adding it to 0xFADE0000 leaves the upper half alone: kind 8 gives
  // 0xFADE0008.
  app.value("--kind", "N", CommandLine::unsignedInto(options.kind, 0, 0xFFFF), "simulator kind, the low half of 0x3308")
      .shownDefault("0");
  app.value("--server-version", "X", CommandLine::unsignedInto(options.serverVersion, 0, 0xFFFFFFFFu),
            "the word at 0x3304")
      .shownDefault("0x19980005");
  app.value(
         "--sim-version", "X",
         [&options](const std::string& text) {
           // Records that a whole word was given, whatever its value, 0 included. Like the other
           // functions here, this one returns an empty string for success and otherwise says what
           // was expected.
           options.simulatorVersionGiven = true;
           return CommandLine::readUnsigned32(text, Any32, options.simulatorVersion) ? std::string() : std::string("a 32-bit number");
         },
         "the whole word at 0x3308")
      .shownDefault("0xFADE0000+kind");
  app.value(
         "--versions-after", "N|never",
         [&options](const std::string& text) {
           // main.cpp fills the words once the exchange number is above N: with 2, exchanges 1 and
           // 2 read 0 and exchange 3 is the first to see them. "never" is tested first because it
           // isn't a number.
           options.versionsNever = text == "never";
           if (options.versionsNever || CommandLine::readUnsigned32(text, Any32, options.versionsAfter)) return std::string();
           return std::string("a 32-bit number, or never");
         },
         "the two version words read 0 in the first N exchanges;\n"
         "\"never\" keeps them 0 (0: filled at once)")
      .shownDefault("0");
}

void addSpeedOptions(CommandLine::Reader& app, Options& options) {
  app.value("--speed1", "S", CommandLine::numberInto(options.speed1), "engine 1's fixed speed").shownDefault("0");
  app.value("--speed2", "S", CommandLine::numberInto(options.speed2), "engine 2's fixed speed").shownDefault("0");
  app.value("--profile", "demo|FILE", CommandLine::textInto(options.profile),
            "speeds over time. demo: a looping minute, engine 1 near 2100,\n"
            "engine 2 drifting up to 40 either side. FILE: one point a line,\n"
            "\"SECONDS SPEED1 SPEED2\", straight lines between, '#' comments");
  // Has no field of its own; parseOptions asks for it by name after parsing, when it is known
  // which other options came with it.
  app.flag("--demo",
           "the run command's demo flight: --profile demo, and outages of\n"
           "4 s after every 20 s up (unless --outage-every, --outage-for say\n"
           "otherwise)");
  // Has no effect on the demo profile, since loadProfile returns before it copies this setting.
  app.flag("--loop", options.loop, "repeat a profile FILE (its last time is the period)");
  app.value("--outage-every", "S", CommandLine::positiveInto(options.outageEvery),
            "after each S seconds up, close the window for a while");
  app.value("--outage-for", "S", CommandLine::positiveInto(options.outageFor), "the length of each outage")
      .shownDefault("3");
}

void addFaultOptions(CommandLine::Reader& app, Options& options) {
  app.value("--faults-after", "N", CommandLine::unsignedInto(options.faultsAfter, 0, 0xFFFFFFFFu),
            "serve N exchanges normally before the faults below apply")
      .shownDefault("0");
  // When the file is first seen, main.cpp overwrites faultsAfter with the number of the exchange
  // before the current one. If that is exchange 7, the value becomes 6, whatever --faults-after
  // said.
  app.value("--faults-after-file", "FILE", CommandLine::textInto(options.faultsAfterFile),
            "serve normally until FILE exists; the faults apply from the\n"
            "first exchange after that (reported: faults from N)");
  app.value("--faults-for", "N", CommandLine::unsignedInto(options.faultsFor, 1, 0xFFFFFFFFu),
            "the faults apply to N exchanges only, then normal service\n"
            "resumes (default: to the end)");
  app.value(
      "--answer", "V",
      [&options](const std::string& text) {
        // Keeps a given answer of 0 distinct from no answer given. It applies only to faulty
        // exchanges whose records were served; a refused block is still answered 0.
        options.answerGiven = true;
        return readSigned(text, options.answer) ? std::string() : std::string("a 64-bit whole number");
      },
      "answer V instead of 1 (the records are still served)");
  app.value(
      "--hold", "MS|forever",
      [&options](const std::string& text) {
        options.holdForever = text == "forever";
        // A hold of 0 ms is refused because main.cpp reads holdMs 0 as no hold at all.
        if (options.holdForever || (CommandLine::readUnsigned32(text, Any32, options.holdMs) && options.holdMs > 0)) return std::string();
        return std::string("a number of milliseconds above 0, or forever");
      },
      "hold each message MS ms (past the client's 2000 ms timeout: no\n"
      "reply) before answering; messages arriving meanwhile are taken too");
  app.value(
      "--corrupt", "R:V",
      [&options](const std::string& text) {
        // Splits at the first colon, so "3:0x11" sets record 3's type word to 0x11.
        const std::size_t colon = text.find(':');
        Corruption corruption{};
        // The missing colon must be ruled out first, as the substr calls rely on its position.
        // Record 0 is refused because main.cpp indexes with record - 1; a number past the block's
        // last record is accepted here and skipped when serving.
        if (colon == std::string::npos || !CommandLine::readUnsigned32(text.substr(0, colon), Any32, corruption.record) ||
            corruption.record == 0 || !CommandLine::readUnsigned32(text.substr(colon + 1), Any32, corruption.value)) {
          return std::string("RECORD:VALUE, the record counted from 1");
        }
        options.corruptions.push_back(corruption);
        return std::string();
      },
      "after serving, set the type word of record R (from 1) to V\n"
      "(repeatable)");
  // Unlike --hold, this sleeps before the records are served and takes no messages meanwhile; it
  // also delays blocks that are then refused.
  app.value("--delay", "MS", CommandLine::unsignedInto(options.delayMs, 0, 0xFFFFFFFFu),
            "wait MS ms before serving each message");
  app.value("--fault-speed1", "S", faultSpeedInto(options.faultSpeed1, options.faultSpeed1Given),
            "serve this speed of engine 1 in faulty exchanges instead");
  app.value("--fault-speed2", "S", faultSpeedInto(options.faultSpeed2, options.faultSpeed2Given),
            "serve this speed of engine 2 in faulty exchanges instead");
  // Starts at 1 because 0 in exitAfter means no limit. Refused exchanges count too.
  app.value("--exit-after", "N", CommandLine::unsignedInto(options.exitAfter, 1, 0xFFFFFFFFu),
            "end after answering exchange N (not a fault: always counts)");
}

void addReportOptions(CommandLine::Reader& app, Options& options) {
  app.value("--log", "FILE", CommandLine::textInto(options.logPath), "write the report lines to FILE");
  app.flag("--report", options.report, "write the report lines to standard output (with --log: to both)");
  // main.cpp creates the file after the window is open and the outputs are set up, so a script can
  // wait for it before sending messages.
  app.value("--ready-file", "FILE", CommandLine::textInto(options.readyFile), "create FILE once the window exists");
  app.flag("--hidden", options.hidden, "do not show the window");
}

}  // namespace

// Options is written as parsing goes along, so its contents should be used only when the outcome
// is Run. The options registered here keep references into it.
CommandLine::Parsed parseOptions(const std::vector<std::string>& args, Options& options) {
  CommandLine::Reader app("standin.exe", Description, Footer);
  app.version("standin.exe " VEK_VERSION_TEXT);
  app.group("Server");
  addServerOptions(app, options);
  app.group("Speeds");
  addSpeedOptions(app, options);
  app.group("Faults");
  addFaultOptions(app, options);
  app.group("Report");
  addReportOptions(app, options);

  CommandLine::Parsed parsed = app.parse(args);
  if (parsed.outcome != CommandLine::Outcome::Run) return parsed;
  // Only an entirely empty command line counts as a double-click: --report alone flies no demo.
  // --profile demo alone gives the speeds without the outages.
  if (app.given("--demo") || args.empty()) {
    // An explicit --profile demo agrees with --demo and passes; a file name is refused rather than
    // silently replaced.
    if (!options.profile.empty() && options.profile != "demo") {
      return {CommandLine::Outcome::Refused, "--demo flies the demo profile, not --profile " + options.profile};
    }
    options.profile = "demo";
    // Each setting is tested separately, so --demo --outage-every 60 gives 60 s up and still 4 s
    // away.
    if (!app.given("--outage-every")) options.outageEvery = DemoOutageEvery;
    if (!app.given("--outage-for")) options.outageFor = DemoOutageFor;
  }
  return parsed;
}

}  // namespace StandIn
