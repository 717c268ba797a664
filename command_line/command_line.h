// One way for every program here to read its command line, over CLI11: the same --help layout
// (CLI11's formatter; each program keeps its explanations in the help's description and footer),
// and a refusal that names the option or word at fault instead of a silent default. Needs no
// operating system: the option readers built on it that need none either are unit tested
// natively and in the 32-bit run. CLI11 itself stays out of this header and out of the readers
// built on it: its code is all in its headers, and compiling it in every file that reads options
// cost each build far more than the rest of those files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace CommandLine {

enum class Outcome { Run, Help, Version, Refused };

struct Parsed {
  Outcome outcome = Outcome::Run;
  std::string text;  // Help: the help to print; Version: the version line; Refused: why, naming
                     // the option or the word
};

// Takes one value of an option: stores it and returns "", or returns what is wrong with it
// ("a whole number from 1 to 65535").
using Take = std::function<std::string(const std::string& value)>;

// One option or positional argument of a Reader, to say more about it.
class Option {
 public:
  Option& required();                             // the command line must give it
  Option& shownDefault(const std::string& text);  // the default the help shows
  Option& valueName(const std::string& name);     // the value's name in the help ("N", "FILE")
  Option& needs(const Option& other);             // given only with `other`

 private:
  friend class Reader;
  explicit Option(CLI::Option* option) : option_(option) {}
  CLI::Option* option_;
};

// A program's reader, or one of its commands', in the house style: -h/--help, CLI11's formatter
// (the explanations sit in the help's description and footer), unknown options and stray words
// named in the refusal, the last of a repeated option's values counting, and options that start
// with "-" only (a word starting with "/" is a word, such as a path).
class Reader {
 public:
  Reader(const std::string& program, const std::string& description, const std::string& footer = "");
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // --version, which prints `text` (the program's name and version, e.g. "standin.exe 1.00")
  // and ends, whatever else the command line holds.
  void version(const std::string& text);

  // A command (`mirror.exe source ...`): a reader of its own, which this one keeps. A program
  // with commands needs one of them.
  Reader& command(const std::string& name, const std::string& description);

  // An option (`--name`), or a positional argument (`NAME`), of one value. Each value given, in
  // the order given, goes through `take`; one it refuses refuses the command line, naming the
  // option, the value and the reason. `valueName` is the value's name in the help.
  Option value(const std::string& name, const std::string& valueName, Take take, const std::string& description);
  // A flag: `given` turns true when it is on the command line.
  Option flag(const std::string& name, bool& given, const std::string& description);
  // A flag asked about with given() afterwards.
  Option flag(const std::string& name, const std::string& description);

  // The help's group for the options added from now on.
  void group(const std::string& name);

  // After parse: whether the option was on the command line, and whether this command was given.
  bool given(const std::string& option) const;
  bool chosen() const;
  // The name of the command given, or "" for none.
  std::string chosenCommand() const;

  // Reads `args` (the words after the program's name) into what the options hold. Its help
  // (--help before any command) shows every command's options; a command's --help shows that
  // command's.
  Parsed parse(const std::vector<std::string>& args);

  // CLI11's own reader, for what this class does not offer.
  CLI::App& cli() { return *app_; }

 private:
  explicit Reader(CLI::App* command);

  std::unique_ptr<CLI::App> owned_;  // a program's; a command's belongs to its program's
  CLI::App* app_;
  std::vector<std::unique_ptr<Reader>> commands_;
};

// Numbers as the programs take them: the whole text, no sign, no blanks, no overflow.
// Unsigned numbers are decimal, or hexadecimal after 0x.
bool readUnsigned(const std::string& text, std::uint64_t most, std::uint64_t& value);
// A decimal integer, with a '-' in front when negative.
bool readInteger(const std::string& text, std::int64_t least, std::int64_t most, std::int64_t& value);
// A finite number in decimal (strtod's syntax, no blanks).
bool readDouble(const std::string& text, double& value);

// Takes for the common kinds of values.
Take unsignedInto(std::uint32_t& target, std::uint32_t least, std::uint32_t most);
Take integerInto(int& target, int least, int most);
Take positiveInto(double& target);  // a finite number above 0
Take numberInto(double& target);    // any finite number
Take textInto(std::string& target);  // any text but an empty one

// What a program's main does with a Parsed that is not Run: prints the help or the version line
// to standard output and returns 0, or "PROGRAM: WHY (see --help)" to standard error and returns 2.
int finish(const Parsed& parsed, const char* program);

}  // namespace CommandLine
