#include "tools/standin/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace StandIn {
namespace {

const char* const Help =
    "standin: a stand-in for the flight simulator's inter-process server.\n"
    "\n"
    "It opens a top-level window of class UIPCMAIN (or another class), answers the registered\n"
    "message \"FsasmLib:IPC\" by serving the read and write records of the request block named\n"
    "by the message's atom, and keeps a 64 KiB data area: the server version word at 0x3304,\n"
    "the simulator version word at 0x3308, the engine speeds (doubles) at 0x2400 and 0x2500.\n"
    "A block that is malformed (a record past its end or outside the data area, an unknown\n"
    "type, no end marker) or can't be opened is answered 0. Closing the window ends it.\n"
    "\n"
    "Usage: standin [options]\n"
    "\n"
    "Server:\n"
    "  --class NAME          window class: UIPCMAIN (default) or FS98MAIN, the fallback class\n"
    "  --kind N              simulator kind, the low half of 0x3308 (default 0)\n"
    "  --server-version X    the word at 0x3304 (default 0x19980005)\n"
    "  --sim-version X       the whole word at 0x3308 (default 0xFADE0000 + kind)\n"
    "  --versions-after N    the two version words read 0 in the first N exchanges;\n"
    "                        \"never\" keeps them 0 (default 0: filled at once)\n"
    "  Writes to 0x3304..0x330B (the client's 2002 at 0x330A) are reported, not stored.\n"
    "\n"
    "Speeds:\n"
    "  --speed1 S, --speed2 S   fixed engine speeds (default 0)\n"
    "  --profile demo|FILE   speeds over time. demo: a looping minute, engine 1 near 2100,\n"
    "                        engine 2 drifting up to 40 either side. FILE: one point a line,\n"
    "                        \"SECONDS SPEED1 SPEED2\", straight lines between, '#' comments\n"
    "  --loop                repeat a profile FILE (its last time is the period)\n"
    "  --outage-every S      after each S seconds up, close the window for a while\n"
    "  --outage-for S        the length of each outage (default 3)\n"
    "  A client's write to a speed's 8 bytes holds that speed from then on.\n"
    "\n"
    "Faults (every exchange after the first N with --faults-after N, default 0):\n"
    "  --faults-after N      serve N exchanges normally before the faults below apply\n"
    "  --faults-after-file FILE   serve normally until FILE exists; the faults apply from the\n"
    "                        first exchange after that (reported: faults from N)\n"
    "  --faults-for N        the faults apply to N exchanges only, then normal service resumes\n"
    "                        (default: to the end)\n"
    "  --answer V            answer V instead of 1 (the records are still served)\n"
    "  --hold MS|forever     hold each message MS ms (past the client's 2000 ms timeout: no\n"
    "                        reply) before answering; messages arriving meanwhile are taken too\n"
    "  --corrupt R:V         after serving, set the type word of record R (from 1) to V\n"
    "                        (repeatable)\n"
    "  --delay MS            wait MS ms before serving each message\n"
    "  --fault-speed1 S, --fault-speed2 S   serve these speeds in faulty exchanges instead\n"
    "  --exit-after N        end after answering exchange N (not a fault: always counts)\n"
    "\n"
    "Report:\n"
    "  --log FILE            write the report lines to FILE (default: standard output)\n"
    "  --ready-file FILE     create FILE once the window exists\n"
    "  --hidden              do not show the window\n"
    "  --help                this text\n"
    "\n"
    "Numbers are decimal, or hexadecimal with 0x. Report lines, one per event, written at once:\n"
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
    "  exit after N exchanges | exit closed\n";

bool parseUnsigned(const std::string& text, std::uint64_t max, std::uint64_t& value) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* digits = text.c_str() + (hex ? 2 : 0);
  if (*digits == '\0' || *digits == '-' || *digits == '+' || *digits == ' ') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed = std::strtoull(digits, &end, hex ? 16 : 10);
  if (errno != 0 || *end != '\0' || parsed > max) return false;
  value = parsed;
  return true;
}

bool parseU32(const std::string& text, std::uint32_t& value) {
  std::uint64_t parsed = 0;
  if (!parseUnsigned(text, 0xFFFFFFFFu, parsed)) return false;
  value = static_cast<std::uint32_t>(parsed);
  return true;
}

bool parseSigned(const std::string& text, std::int64_t& value) {
  std::uint64_t magnitude = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!parseUnsigned(negative ? text.substr(1) : text, 0x7FFFFFFFFFFFFFFFull, magnitude)) return false;
  value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

bool parseDouble(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return *end == '\0' && std::isfinite(value);
}

}  // namespace

const char* helpText() { return Help; }

bool parseOptions(const std::vector<std::string>& args, Options& options, std::string& error) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (name == "--help" || name == "-h") {
      options.help = true;
      continue;
    }
    if (name == "--loop") {
      options.loop = true;
      continue;
    }
    if (name == "--hidden") {
      options.hidden = true;
      continue;
    }
    static const char* const valued[] = {
        "--class", "--kind", "--server-version", "--sim-version", "--versions-after", "--speed1",
        "--speed2", "--profile", "--outage-every", "--outage-for", "--faults-after", "--faults-after-file", "--faults-for",
        "--answer", "--hold", "--corrupt", "--delay", "--fault-speed1", "--fault-speed2", "--exit-after",
        "--log", "--ready-file"};
    bool known = false;
    for (const char* option : valued) known = known || name == option;
    if (!known) {
      error = "unknown argument " + name;
      return false;
    }
    if (i + 1 >= args.size()) {
      error = name + " needs a value";
      return false;
    }
    const std::string& value = args[++i];
    bool ok = true;
    if (name == "--class") {
      options.windowClass = value;
      ok = !value.empty();
    } else if (name == "--kind") {
      ok = parseU32(value, options.kind) && options.kind <= 0xFFFF;
    } else if (name == "--server-version") {
      ok = parseU32(value, options.serverVersion);
    } else if (name == "--sim-version") {
      ok = parseU32(value, options.simulatorVersion);
      options.simulatorVersionGiven = true;
    } else if (name == "--versions-after") {
      options.versionsNever = value == "never";
      ok = options.versionsNever || parseU32(value, options.versionsAfter);
    } else if (name == "--speed1") {
      ok = parseDouble(value, options.speed1);
    } else if (name == "--speed2") {
      ok = parseDouble(value, options.speed2);
    } else if (name == "--profile") {
      options.profile = value;
      ok = !value.empty();
    } else if (name == "--outage-every") {
      ok = parseDouble(value, options.outageEvery) && options.outageEvery > 0;
    } else if (name == "--outage-for") {
      ok = parseDouble(value, options.outageFor) && options.outageFor > 0;
    } else if (name == "--faults-after") {
      ok = parseU32(value, options.faultsAfter);
    } else if (name == "--faults-after-file") {
      options.faultsAfterFile = value;
      ok = !value.empty();
    } else if (name == "--faults-for") {
      ok = parseU32(value, options.faultsFor) && options.faultsFor > 0;
    } else if (name == "--answer") {
      ok = parseSigned(value, options.answer);
      options.answerGiven = true;
    } else if (name == "--hold") {
      options.holdForever = value == "forever";
      ok = options.holdForever || (parseU32(value, options.holdMs) && options.holdMs > 0);
    } else if (name == "--corrupt") {
      const std::size_t colon = value.find(':');
      Corruption corruption{};
      ok = colon != std::string::npos && parseU32(value.substr(0, colon), corruption.record) &&
           corruption.record > 0 && parseU32(value.substr(colon + 1), corruption.value);
      if (ok) options.corruptions.push_back(corruption);
    } else if (name == "--delay") {
      ok = parseU32(value, options.delayMs);
    } else if (name == "--fault-speed1") {
      ok = parseDouble(value, options.faultSpeed1);
      options.faultSpeed1Given = true;
    } else if (name == "--fault-speed2") {
      ok = parseDouble(value, options.faultSpeed2);
      options.faultSpeed2Given = true;
    } else if (name == "--exit-after") {
      ok = parseU32(value, options.exitAfter) && options.exitAfter > 0;
    } else if (name == "--log") {
      options.logPath = value;
      ok = !value.empty();
    } else if (name == "--ready-file") {
      options.readyFile = value;
      ok = !value.empty();
    }
    if (!ok) {
      error = "bad value for " + name + ": \"" + value + "\"";
      return false;
    }
  }
  return true;
}

}  // namespace StandIn
