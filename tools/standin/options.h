// The simulator stand-in's command line, read through command_line/command_line.h; its help
// (standin.exe --help) is the reference for every option and for the report lines. Needs no
// operating system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "command_line/command_line.h"
#include "simserver/block_server.h"

namespace StandIn {

struct Corruption {
  std::uint32_t record;  // 1-based number of the record in the exchange
  std::uint32_t value;   // the type word it gets after serving
};

struct Options {
  // The server.
  std::string windowClass = SimServer::ServerClass;
  std::uint32_t kind = 0;
  std::uint32_t serverVersion = SimProtocol::MinimumServerVersion;
  bool simulatorVersionGiven = false;
  std::uint32_t simulatorVersion = 0;     // default: 0xFADE0000 | kind
  std::uint32_t versionsAfter = 0;        // the version words read 0 in exchanges 1..versionsAfter
  bool versionsNever = false;             // ... or always

  // Speeds.
  double speed1 = 0.0;
  double speed2 = 0.0;
  std::string profile;                    // "", "demo" or a file name
  bool loop = false;
  double outageEvery = 0.0;               // seconds up between outages; 0: no outages
  double outageFor = 3.0;                 // seconds of each outage

  // Faults, from exchange faultsAfter + 1 on, for faultsFor exchanges (0: to the end).
  std::uint32_t faultsAfter = 0;
  std::uint32_t faultsFor = 0;
  std::string faultsAfterFile;            // the faults wait for this file; faultsAfter is then set
  bool answerGiven = false;
  std::int64_t answer = 1;
  bool holdForever = false;
  std::uint32_t holdMs = 0;
  std::vector<Corruption> corruptions;
  std::uint32_t delayMs = 0;
  // Speeds served in faulty exchanges instead of the normal ones, so a test can tell whether
  // a client took data from an exchange it should have dropped.
  bool faultSpeed1Given = false;
  double faultSpeed1 = 0.0;
  bool faultSpeed2Given = false;
  double faultSpeed2 = 0.0;
  std::uint32_t exitAfter = 0;            // 0: never

  // Report.
  std::string logPath;                    // "": no report file
  bool report = false;                    // the report lines to standard output too
  std::string readyFile;
  bool hidden = false;

  // Whether the faults apply to exchange `exchange` (numbered from 1).
  bool faultyExchange(std::uint32_t exchange) const {
    return exchange > faultsAfter && (faultsFor == 0 || exchange - faultsAfter <= faultsFor);
  }

  // The word served at 0x3308.
  std::uint32_t effectiveSimulatorVersion() const {
    return simulatorVersionGiven ? simulatorVersion : (SimProtocol::SimulatorTag | kind);
  }
};

// Reads the arguments after the program name into `options`; or says why not, or gives the
// help or the version ("standin.exe 1.00") that was asked for. No arguments at all (a
// double-click) fly the demo flight, as --demo.
CommandLine::Parsed parseOptions(const std::vector<std::string>& args, Options& options);

}  // namespace StandIn
