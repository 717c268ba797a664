// One way for every program here to read its command line, over CLI11: the same --help layout
// (CLI11's formatter; each program keeps its explanations in the help's description and footer),
// and a refusal that names the option or word at fault instead of a silent default. Needs no
// operating system: the option readers built on it that need none either are unit tested
// natively and in the 32-bit run. CLI11 itself stays out of this header.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace CommandLine {

// Gives a reader (a program's, or one of its commands') the house style: -h/--help, CLI11's
// formatter, unknown options and stray words kept for the refusal to name, the last of a
// repeated option's values counting, and options that start with "-" only (a word starting
// with "/" is a word, such as a path). Call it before adding commands: they inherit it.
void style(CLI::App& app, const std::string& description, const std::string& footer = "");

// Gives a program's reader --version, which prints `text` (its name and version, e.g.
// "standin.exe 1.00") and ends, whatever else the command line holds.
void version(CLI::App& app, const std::string& text);

enum class Outcome { Run, Help, Version, Refused };

struct Parsed {
  Outcome outcome = Outcome::Run;
  std::string text;  // Help: the help to print; Version: the version line; Refused: why, naming
                     // the option or the word
};

// Reads `args` (the words after the program's name) into what `app`'s options hold. A program
// with commands needs one of them. Its help (--help before any command) shows every command's
// options; a command's --help shows that command's.
Parsed parse(CLI::App& app, const std::vector<std::string>& args);

// Takes one value of an option: stores it and returns "", or returns what is wrong with it
// ("a whole number from 1 to 65535").
using Take = std::function<std::string(const std::string& value)>;

// Adds an option (`--name`), or a positional argument (`NAME`), of one value. Each value given,
// in the order given, goes through `take`; one it refuses refuses the command line, naming the
// option, the value and the reason. `valueName` is the value's name in the help ("N", "FILE").
CLI::Option* addValue(CLI::App& app, const std::string& name, const std::string& valueName, Take take,
                      const std::string& description);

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
