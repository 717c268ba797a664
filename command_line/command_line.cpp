#include "command_line/command_line.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace CommandLine {
namespace {

// As CLI11 tells an option from a value: "--x", or "-x" where x is not a digit ("-5" is a
// number).
bool looksLikeOption(const std::string& word) {
  if (word.size() < 2 || word[0] != '-') return false;
  return word[1] == '-' ? word.size() > 2 : !(word[1] >= '0' && word[1] <= '9');
}

// "a, b or c"
std::string either(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += names[i];
  }
  return text;
}

std::vector<std::string> commandNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* command : app.get_subcommands({})) names.push_back(command->get_name());
  return names;
}

// What is wrong with a word that no option or argument of `holder` took.
std::string leftOverText(const CLI::App& holder, const std::string& word) {
  if (!looksLikeOption(word)) {
    if (!commandNames(holder).empty() && holder.get_subcommands().empty()) {
      return "unknown command " + word + " (say " + either(commandNames(holder)) + ")";
    }
    return "unexpected argument " + word;
  }
  const std::string name = word.substr(0, word.find('='));
  std::vector<std::string> owners;  // other commands of the program that have the option
  if (const CLI::App* parent = holder.get_parent()) {
    for (const CLI::App* other : parent->get_subcommands({})) {
      if (other != &holder && other->get_option_no_throw(name) != nullptr) owners.push_back(other->get_name());
    }
  }
  if (owners.empty()) return "unknown option " + name;
  std::string joined;
  for (std::size_t i = 0; i < owners.size(); ++i) joined += (i == 0 ? "" : i + 1 == owners.size() ? " and " : ", ") + owners[i];
  return "unknown option " + name + " for " + holder.get_name() + " (an option of " + joined + ")";
}

// The first word left over, in the program's reader or in the commands chosen, described.
std::string firstLeftOver(const CLI::App& app) {
  const std::vector<std::string> words = app.remaining(false);
  if (!words.empty()) return leftOverText(app, words.front());
  for (const CLI::App* command : app.get_subcommands()) {
    const std::string text = firstLeftOver(*command);
    if (!text.empty()) return text;
  }
  return "";
}

// The help asked for: a command's own, or the program's with every command's options.
std::string helpOf(const CLI::App& app) {
  if (app.get_subcommands().empty() && !app.get_subcommands({}).empty()) {
    return app.help("", CLI::AppFormatMode::All);
  }
  return app.help();
}

// A blank line between a description and the usage line below it.
std::string paragraph(const std::string& text) {
  return text.empty() || text.back() == '\n' ? text : text + "\n";
}

}  // namespace

// Option

Option& Option::required() {
  option_->required();
  return *this;
}

Option& Option::shownDefault(const std::string& text) {
  option_->default_str(text);
  return *this;
}

Option& Option::valueName(const std::string& name) {
  option_->type_name(name);
  return *this;
}

Option& Option::needs(const Option& other) {
  option_->needs(other.option_);
  return *this;
}

// Reader

Reader::Reader(const std::string& program, const std::string& description, const std::string& footer)
    : owned_(std::make_unique<CLI::App>("", program)), app_(owned_.get()) {
  app_->description(paragraph(description));
  app_->footer(footer);
  app_->set_help_flag("-h,--help", "show this help and end");
  app_->allow_extras();
  app_->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app_->get_formatter()->label("SUBCOMMAND", "COMMAND");
}

// A command inherits its program's settings as they stand when it is added.
Reader::Reader(CLI::App* command) : app_(command) {}

Reader::~Reader() = default;

void Reader::version(const std::string& text) {
  app_->set_version_flag("--version", text, "show the program's version and end");
}

Reader& Reader::command(const std::string& name, const std::string& description) {
  CLI::App* command = app_->add_subcommand(name, paragraph(description));
  command->group("Commands");
  commands_.push_back(std::unique_ptr<Reader>(new Reader(command)));
  return *commands_.back();
}

Option Reader::value(const std::string& name, const std::string& valueName, Take take, const std::string& description) {
  CLI::Option* option = app_->add_option_function<std::string>(
      name,
      [take, name](const std::string& value) {
        const std::string wrong = take(value);
        if (!wrong.empty()) throw CLI::ValidationError("bad value for " + name + ": \"" + value + "\" (" + wrong + ")");
      },
      description);
  option->type_name(valueName);
  // Each value is taken as it comes, so a bad one is refused even when a later one follows.
  option->trigger_on_parse();
  return Option(option);
}

Option Reader::flag(const std::string& name, bool& given, const std::string& description) {
  return Option(app_->add_flag(name, given, description));
}

Option Reader::flag(const std::string& name, const std::string& description) {
  return Option(app_->add_flag(name, description));
}

void Reader::group(const std::string& name) {
  app_->option_defaults()->group(name);
}

bool Reader::given(const std::string& option) const {
  return app_->count(option) > 0;
}

bool Reader::chosen() const {
  return app_->parsed();
}

std::string Reader::chosenCommand() const {
  const std::vector<CLI::App*> chosen = app_->get_subcommands();
  return chosen.empty() ? std::string() : chosen.front()->get_name();
}

Parsed Reader::parse(const std::vector<std::string>& args) {
  CLI::App& app = *app_;
  const bool commands = !app.get_subcommands({}).empty();
  if (commands) app.require_subcommand(1);  // one, and a second command's name is a stray word
  // CLI11's Windows builds take "/name" for an option; here it is a word, such as a path.
  app.allow_windows_style_options(false);
  for (CLI::App* command : app.get_subcommands({})) command->allow_windows_style_options(false);
  std::vector<std::string> words(args.rbegin(), args.rend());  // CLI11 takes them from the back
  try {
    app.parse(words);
  } catch (const CLI::CallForHelp&) {
    return {Outcome::Help, helpOf(app)};
  } catch (const CLI::CallForVersion& e) {
    return {Outcome::Version, e.what()};
  } catch (const CLI::RequiredError& e) {
    if (!commands || !app.get_subcommands().empty()) return {Outcome::Refused, e.what()};
    // No command: say what stood in its place, or which there are.
    const std::vector<std::string> leftOver = app.remaining(false);
    return {Outcome::Refused, leftOver.empty() ? "say " + either(commandNames(app)) : leftOverText(app, leftOver.front())};
  } catch (const CLI::ArgumentMismatch& e) {
    // "NAME: 1 required TYPE missing": the last word was an option that takes a value.
    const std::string text = e.what();
    const std::size_t colon = text.find(": ");
    const bool missing = colon != std::string::npos && text.size() > 8 && text.compare(text.size() - 8, 8, " missing") == 0;
    return {Outcome::Refused, missing ? text.substr(0, colon) + " needs a value" : text};
  } catch (const CLI::ParseError& e) {
    return {Outcome::Refused, e.what()};
  }
  const std::string leftOver = firstLeftOver(app);
  if (!leftOver.empty()) return {Outcome::Refused, leftOver};
  return {Outcome::Run, ""};
}

bool readUnsigned(const std::string& text, std::uint64_t most, std::uint64_t& value) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos) {
    return false;
  }
  errno = 0;
  const unsigned long long parsed = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
  if (errno != 0 || parsed > most) return false;
  value = parsed;
  return true;
}

bool readInteger(const std::string& text, std::int64_t least, std::int64_t most, std::int64_t& value) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string digits = negative ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  const unsigned long long magnitude = std::strtoull(digits.c_str(), nullptr, 10);
  if (errno != 0 || magnitude > (negative ? 0x8000000000000000ull : 0x7FFFFFFFFFFFFFFFull)) return false;
  // The magnitude of the least 64-bit integer has no positive counterpart: negate in unsigned.
  const std::int64_t parsed = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  if (parsed < least || parsed > most) return false;
  value = parsed;
  return true;
}

bool readDouble(const std::string& text, double& value) {
  if (text.empty() || text[0] == ' ' || text[0] == '\t' || text[0] == '\n') return false;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  if (*end != '\0' || !std::isfinite(parsed)) return false;
  value = parsed;
  return true;
}

Take unsignedInto(std::uint32_t& target, std::uint32_t least, std::uint32_t most) {
  return [&target, least, most](const std::string& text) {
    std::uint64_t value = 0;
    if (!readUnsigned(text, most, value) || value < least) {
      return "a whole number from " + std::to_string(least) + " to " + std::to_string(most);
    }
    target = static_cast<std::uint32_t>(value);
    return std::string();
  };
}

Take integerInto(int& target, int least, int most) {
  return [&target, least, most](const std::string& text) {
    std::int64_t value = 0;
    if (!readInteger(text, least, most, value)) {
      return "a whole number from " + std::to_string(least) + " to " + std::to_string(most);
    }
    target = static_cast<int>(value);
    return std::string();
  };
}

Take positiveInto(double& target) {
  return [&target](const std::string& text) {
    double value = 0.0;
    if (!readDouble(text, value) || value <= 0.0) return std::string("a number above 0");
    target = value;
    return std::string();
  };
}

Take numberInto(double& target) {
  return [&target](const std::string& text) {
    return readDouble(text, target) ? std::string() : std::string("a number");
  };
}

Take textInto(std::string& target) {
  return [&target](const std::string& text) {
    if (text.empty()) return std::string("empty");
    target = text;
    return std::string();
  };
}

int finish(const Parsed& parsed, const char* program) {
  if (parsed.outcome == Outcome::Help) {
    std::fputs(parsed.text.c_str(), stdout);
    return 0;
  }
  if (parsed.outcome == Outcome::Version) {
    std::printf("%s\n", parsed.text.c_str());
    return 0;
  }
  std::fprintf(stderr, "%s: %s (see --help)\n", program, parsed.text.c_str());
  return 2;
}

}  // namespace CommandLine
