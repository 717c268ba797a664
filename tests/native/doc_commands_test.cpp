// The documents' command lines, checked against the programs they start. Every command line in
// README.md, docs/*.md and bench/README.md that starts a program of ours (vek.exe, mirror.exe,
// standin.exe, `bash scripts/NAME.sh`) goes through that program's own option reader: the
// mirror's and the stand-in's readers are linked in (they need no OS), vek.exe takes no arguments,
// and a script is run with --check, which reads its options as a run would and ends. A failure
// names the document, the line and what the reader said.
//
// Where the documents put commands: lines of code blocks (fenced or indented), which must work
// as written, and inline code spans, which may be fragments ("`mirror.exe source` shows ..."):
// a fragment may leave out the options its program requires, but every option it names must be
// one the program takes. A program's name alone, with nothing after it, names the program.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "mirror/mirror_options.h"
#include "tools/standin/options.h"

namespace {

const std::string Root = VEK_SOURCE_DIR;

// A piece of a document that may hold command lines.
struct Snippet {
  int line = 0;       // where it starts, from 1
  std::string text;
  bool block = false;  // a code block's line (complete commands) or an inline span (fragments)
};

bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

std::size_t indentOf(const std::string& line) {
  std::size_t columns = 0;
  for (char c : line) {
    if (c == ' ') ++columns;
    else if (c == '\t') columns += 4 - columns % 4;
    else break;
  }
  return columns;
}

// A fence opens or closes a fenced code block, at any depth of list items.
bool fence(const std::string& line) {
  const std::size_t at = line.find_first_not_of(' ');
  return at != std::string::npos && (line.compare(at, 3, "```") == 0 || line.compare(at, 3, "~~~") == 0);
}

// Where a list item's content begins ("- text": 2, "10. text": 4), or 0 if the line starts none.
std::size_t listContent(const std::string& line) {
  static const std::regex marker(R"(^( *)([-*+]|[0-9]+[.)])( +|$))");
  std::smatch match;
  if (!std::regex_search(line, match, marker)) return 0;
  // Five spaces or more after the marker: the content is an indented code block, one space in.
  const std::size_t spaces = static_cast<std::size_t>(match.length(3));
  return static_cast<std::size_t>(match.length(1) + match.length(2)) + (spaces == 0 || spaces > 4 ? 1 : spaces);
}

// The inline code spans of one paragraph (its lines joined, a line end counting as a space), each
// with the line it starts on.
void spansOf(const std::vector<std::string>& lines, int firstLine, std::vector<Snippet>& out) {
  std::string text;
  std::vector<int> lineAt;  // the document line of each character of `text`
  for (std::size_t i = 0; i < lines.size(); ++i) {
    text += lines[i];
    text += ' ';
    lineAt.resize(text.size(), firstLine + static_cast<int>(i));
  }
  std::size_t at = 0;
  while ((at = text.find('`', at)) != std::string::npos) {
    const std::size_t runEnd = text.find_first_not_of('`', at);
    const std::size_t run = (runEnd == std::string::npos ? text.size() : runEnd) - at;
    // The span closes at the next run of exactly as many backticks.
    std::size_t close = runEnd;
    while (close != std::string::npos && (close = text.find('`', close)) != std::string::npos) {
      const std::size_t closeEnd = text.find_first_not_of('`', close);
      if ((closeEnd == std::string::npos ? text.size() : closeEnd) - close == run) break;
      close = closeEnd;
    }
    if (close == std::string::npos) {  // no closing run: the backticks are literal
      at += run;
      continue;
    }
    out.push_back({lineAt[at], text.substr(at + run, close - at - run), false});
    at = close + run;
  }
}

// Code block lines and inline code spans of a Markdown document. A code block line that ends in
// a backslash goes on in the next line, as a shell reads it.
std::vector<Snippet> snippetsOf(const std::string& markdown) {
  std::vector<std::string> lines;
  std::istringstream stream(markdown);
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  std::vector<Snippet> out;
  bool fenced = false;
  bool inIndented = false;            // in an indented code block
  std::vector<std::size_t> contents;  // the open list items' content columns, innermost last
  std::vector<std::string> paragraph;
  int paragraphLine = 0;
  const auto endParagraph = [&] {
    if (!paragraph.empty()) spansOf(paragraph, paragraphLine, out);
    paragraph.clear();
  };
  const auto codeLine = [&](std::size_t& i, std::size_t strip) {
    Snippet snippet{static_cast<int>(i) + 1, lines[i].substr(std::min(strip, lines[i].size())), true};
    while (!snippet.text.empty() && snippet.text.back() == '\\' && i + 1 < lines.size()) {
      snippet.text.pop_back();
      const std::string& next = lines[++i];
      snippet.text += ' ' + next.substr(std::min(strip, next.size()));
    }
    out.push_back(snippet);
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (fence(line)) {
      endParagraph();
      fenced = !fenced;
      continue;
    }
    if (fenced) {
      codeLine(i, 0);
      continue;
    }
    if (blank(line)) {
      endParagraph();
      continue;
    }
    const std::size_t indent = indentOf(line);
    const bool afterBlank = i == 0 || blank(lines[i - 1]);
    // After a blank line, a line less indented than a list item's content is outside that item.
    if (afterBlank) {
      while (!contents.empty() && indent < contents.back()) contents.pop_back();
    }
    const std::size_t base = contents.empty() ? 0 : contents.back();
    if (indent >= base + 4 && (inIndented || afterBlank)) {
      endParagraph();
      inIndented = true;
      codeLine(i, base + 4);
      continue;
    }
    inIndented = false;
    if (const std::size_t content = listContent(line)) {
      endParagraph();
      while (!contents.empty() && indent < contents.back()) contents.pop_back();
      contents.push_back(content);
    }
    if (paragraph.empty()) paragraphLine = static_cast<int>(i) + 1;
    paragraph.push_back(line);
  }
  endParagraph();
  return out;
}

// A word of a shell command line, or an operator between commands.
struct Token {
  enum Kind { Word, Separator, Redirect } kind;
  std::string text;
};

// Splits a command line as a POSIX shell would, without expanding anything: blanks between
// words, quotes and backslashes, '#' comments, the operators that separate commands and the
// redirections (whose target word is not an argument).
std::vector<Token> shellTokens(const std::string& line) {
  std::vector<Token> tokens;
  std::string word;
  bool inWord = false;
  const auto endWord = [&] {
    if (inWord) tokens.push_back({Token::Word, word});
    word.clear();
    inWord = false;
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      endWord();
    } else if (c == '#' && !inWord) {
      break;
    } else if (c == '\\') {
      if (i + 1 < line.size()) word += line[++i];
      inWord = true;
    } else if (c == '\'') {
      const std::size_t close = line.find('\'', i + 1);
      word += line.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1);
      i = close == std::string::npos ? line.size() : close;
      inWord = true;
    } else if (c == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && std::string("\"\\$`").find(line[i + 1]) != std::string::npos) ++i;
        word += line[i];
      }
      inWord = true;
    } else if (c == '<' || c == '>') {
      // A word of digits right before the arrow is the redirected descriptor, not an argument.
      if (inWord && word.find_first_not_of("0123456789") == std::string::npos) {
        word.clear();
        inWord = false;
      }
      endWord();
      std::string op(1, c);
      while (i + 1 < line.size() && (line[i + 1] == c || line[i + 1] == '&')) op += line[++i];
      tokens.push_back({Token::Redirect, op});
    } else if (c == ';' || c == '&' || c == '|' || c == '(' || c == ')') {
      endWord();
      std::string op(1, c);
      if ((c == '&' || c == '|') && i + 1 < line.size() && line[i + 1] == c) op += line[++i];
      tokens.push_back({Token::Separator, op});
    } else {
      word += c;
      inWord = true;
    }
  }
  endWord();
  return tokens;
}

enum class Program { Vek, Mirror, StandIn, Script };

// A command line of one of our programs.
struct Command {
  Program program;
  std::string script;  // for Script: the script's path under scripts/
  std::vector<std::string> args;
};

std::string baseName(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The commands of ours among a line's simple commands (the words between two separators).
std::vector<Command> commandsIn(const std::string& line) {
  std::vector<Command> found;
  const std::vector<Token> tokens = shellTokens(line);
  static const std::regex script(R"((^|.*/)scripts/([A-Za-z0-9_-]+\.sh)$)");
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind != Token::Word) continue;
    const std::string name = baseName(tokens[i].text);
    Command command{Program::Vek, "", {}};
    std::smatch match;
    if (name == "vek.exe") {
      command.program = Program::Vek;
    } else if (name == "mirror.exe") {
      command.program = Program::Mirror;
    } else if (name == "standin.exe") {
      command.program = Program::StandIn;
    } else if (tokens[i].text == "bash" && i + 1 < tokens.size() && tokens[i + 1].kind == Token::Word &&
               std::regex_match(tokens[i + 1].text, match, script)) {
      command.program = Program::Script;
      command.script = match[2];
      ++i;
    } else {
      continue;
    }
    for (++i; i < tokens.size() && tokens[i].kind != Token::Separator; ++i) {
      if (tokens[i].kind == Token::Redirect) {
        ++i;  // the redirection's target
        continue;
      }
      command.args.push_back(tokens[i].text);
    }
    found.push_back(command);
  }
  return found;
}

std::string shellQuoted(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

struct ShellRun {
  int status = -1;
  std::string output;
};

// Runs a shell command line, standard error with standard output.
ShellRun runShell(const std::string& commandLine) {
  ShellRun run;
  FILE* pipe = popen((commandLine + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, got);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

ShellRun runScript(const std::string& script, const std::vector<std::string>& args) {
  std::string line = "bash " + shellQuoted(Root + "/scripts/" + script);
  for (const std::string& arg : args) line += " " + shellQuoted(arg);
  return runShell(line + " </dev/null");
}

// Reads `args` with one of the C++ programs' readers; "" when it takes them, else why not. The
// options a command lacks but its program requires are filled in (with a stand-in value) and it
// is read again, so that an option the reader does not know is named even where a required one
// is missing too; a fragment may lack them, a whole command may not.
template <typename Options, typename Parse>
std::string readWith(Parse parse, std::vector<std::string> args, bool fragment) {
  static const std::regex required(R"(^(\S+) is required$)");
  std::string firstRefusal;
  for (int fill = 0; fill < 8; ++fill) {
    Options options;
    const CommandLine::Parsed parsed = parse(args, options);
    if (parsed.outcome != CommandLine::Outcome::Refused) return fragment ? "" : firstRefusal;
    if (firstRefusal.empty()) firstRefusal = parsed.text;
    std::smatch match;
    if (!std::regex_match(parsed.text, match, required)) return parsed.text;
    const std::string missing = match[1];
    if (missing[0] == '-') args.push_back(missing);
    args.push_back("x");
  }
  return firstRefusal;
}

// What is wrong with a command of ours as a document shows it; "" if nothing.
std::string check(const Command& command, bool fragment) {
  switch (command.program) {
    case Program::Vek:
      return command.args.empty() ? "" : "vek.exe takes no arguments, but is given " + command.args.front();
    case Program::Mirror:
      if (command.args.empty()) return "";
      return readWith<Mirror::Options>(Mirror::parseOptions, command.args, fragment);
    case Program::StandIn:
      return readWith<StandIn::Options>(StandIn::parseOptions, command.args, fragment);
    case Program::Script: {
      if (!std::filesystem::exists(Root + "/scripts/" + command.script)) return "there is no scripts/" + command.script;
      std::vector<std::string> args{"--check"};
      args.insert(args.end(), command.args.begin(), command.args.end());
      // The documents repeat some command lines; each is run once.
      static std::map<std::pair<std::string, std::vector<std::string>>, ShellRun> runs;
      const auto known = runs.find({command.script, args});
      const ShellRun run = known != runs.end() ? known->second : runs[{command.script, args}] = runScript(command.script, args);
      if (run.status == 0) return "";
      return "exit code " + std::to_string(run.status) + ": " + run.output;
    }
  }
  return "";
}

std::string programName(const Command& command) {
  switch (command.program) {
    case Program::Vek: return "vek.exe";
    case Program::Mirror: return "mirror.exe";
    case Program::StandIn: return "standin.exe";
    case Program::Script: return "scripts/" + command.script;
  }
  return "";
}

struct Checked {
  std::vector<std::string> failures;  // "FILE:LINE: `COMMAND`: WHY"
  std::vector<std::string> commands;  // "FILE:LINE PROGRAM ARGS..." of every command checked
};

void checkDocument(const std::string& name, const std::string& markdown, Checked& checked) {
  for (const Snippet& snippet : snippetsOf(markdown)) {
    for (const Command& command : commandsIn(snippet.text)) {
      std::string shown = programName(command);
      for (const std::string& arg : command.args) shown += " " + arg;
      checked.commands.push_back(name + ":" + std::to_string(snippet.line) + " " + shown);
      const std::string wrong = check(command, !snippet.block);
      if (!wrong.empty()) {
        checked.failures.push_back(name + ":" + std::to_string(snippet.line) + ": `" + shown + "`: " + wrong);
      }
    }
  }
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The documents whose commands must hold, relative to the source tree.
std::vector<std::string> documents() {
  std::vector<std::string> names{"README.md", "bench/README.md"};
  for (const auto& entry : std::filesystem::directory_iterator(Root + "/docs")) {
    if (entry.path().extension() == ".md") names.push_back("docs/" + entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool mentions(const std::vector<std::string>& commands, const std::string& what) {
  return std::any_of(commands.begin(), commands.end(),
                     [&](const std::string& command) { return command.find(what) != std::string::npos; });
}

}  // namespace

TEST(DocCommands, EveryCommandInTheDocumentsIsAccepted) {
  Checked checked;
  for (const std::string& name : documents()) {
    const std::string text = readFile(Root + "/" + name);
    ASSERT_FALSE(text.empty()) << name;
    const std::size_t before = checked.commands.size();
    checkDocument(name, text, checked);
    EXPECT_GT(checked.commands.size(), before) << name << " shows no command of ours: is it still read?";
  }
  for (const std::string& failure : checked.failures) ADD_FAILURE() << failure;
  // The guide and the README show every program; a reader that found none of one checks nothing.
  for (const char* program : {" vek.exe", " mirror.exe source", " mirror.exe mirror", " mirror.exe keygen",
                              " standin.exe", " scripts/run.sh", " scripts/run.sh --win32", " scripts/test.sh",
                              " scripts/release.sh"}) {
    EXPECT_TRUE(mentions(checked.commands, program)) << "no command of" << program << " found";
  }
}

// Where Markdown puts code, and how a shell splits it.
TEST(DocCommands, FindsCommandsInBlocksAndSpans) {
  const std::string markdown =
      "# Title\n"                                                            // 1
      "Run `mirror.exe source` or `standin.exe\n"                            // 2
      "--speed1 2100` and ``vek.exe``; a lone `mirror.exe` is a name.\n"     // 3
      "\n"                                                                   // 4
      "```sh\n"                                                              // 5
      "bash scripts/bench.sh --only link   # a comment --bogus\n"            // 6
      "VEK_X=1 bash ./scripts/soak.sh \\\n"                                  // 7
      "  --seconds 120\n"                                                    // 8
      "$WINE build/standin.exe --speed1 '2 1' \"--a\\\"b\" 2>/dev/null --hidden & vek.exe\n"  // 9
      "```\n"                                                                // 10
      "\n"                                                                   // 11
      "    mirror.exe keygen my.key\n"                                       // 12
      "\n"                                                                   // 13
      "- a list item\n"                                                      // 14
      "\n"                                                                   // 15
      "    its second paragraph names mirror.exe here\n"                     // 16
      "`unclosed mirror.exe span\n"                                          // 17
      "\n"                                                                   // 18
      "10. an item with a block:\n"                                          // 19
      "\n"                                                                   // 20
      "        standin.exe --hidden\n"                                       // 21
      "\n"                                                                   // 22
      "    ```\n"                                                            // 23
      "    mirror.exe --help\n"                                              // 24
      "    ```\n";                                                           // 25
  std::vector<std::string> found;
  for (const Snippet& snippet : snippetsOf(markdown)) {
    for (const Command& command : commandsIn(snippet.text)) {
      std::string shown = std::to_string(snippet.line) + (snippet.block ? " block " : " span ") + programName(command);
      for (const std::string& arg : command.args) shown += " [" + arg + "]";
      found.push_back(shown);
    }
  }
  const std::vector<std::string> expected = {
      "2 span mirror.exe [source]",
      "2 span standin.exe [--speed1] [2100]",
      "3 span vek.exe",
      "3 span mirror.exe",
      "6 block scripts/bench.sh [--only] [link]",
      "7 block scripts/soak.sh [--seconds] [120]",
      "9 block standin.exe [--speed1] [2 1] [--a\"b] [--hidden]",
      "9 block vek.exe",
      "12 block mirror.exe [keygen] [my.key]",
      "21 block standin.exe [--hidden]",
      "24 block mirror.exe [--help]",
  };
  EXPECT_EQ(found, expected);
}

// The checks fail on what the readers refuse, naming the line and the option; fragments may lack
// required options but not hide a wrong one behind them.
TEST(DocCommands, ReportsWhatTheReadersRefuse) {
  const std::string markdown =
      "    mirror.exe source --key k --listen 0.0.0.0\n"   // 1: fine
      "    mirror.exe source --listen 0.0.0.0\n"           // 2: a whole command without its key
      "    mirror.exe mirror --key k --sorce 10.0.0.1\n"   // 3
      "    standin.exe --speed1 2100 --speeed2 2130\n"     // 4
      "    vek.exe --fullscreen\n"                          // 5
      "    bash scripts/bench.sh --shrot\n"                 // 6
      "    bash scripts/nothing.sh\n"                       // 7
      "\n"
      "`mirror.exe source --web` needs a key; `mirror.exe source --wbe` is misspelt;\n"  // 9
      "`mirror.exe keygen` and `mirror.exe mirror` are fragments; `standin.exe --demo` is fine.\n";  // 10
  Checked checked;
  checkDocument("guide.md", markdown, checked);
  ASSERT_EQ(checked.commands.size(), 12u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"guide.md:2: ", "--key is required"},
      {"guide.md:3: ", "unknown option --sorce"},
      {"guide.md:4: ", "unknown option --speeed2"},
      {"guide.md:5: ", "--fullscreen"},
      {"guide.md:6: ", "unknown option --shrot"},
      {"guide.md:7: ", "no scripts/nothing.sh"},
      {"guide.md:9: ", "unknown option --wbe"},
  };
  ASSERT_EQ(checked.failures.size(), expected.size()) << ::testing::PrintToString(checked.failures);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(checked.failures[i].rfind(expected[i].first, 0), 0u) << checked.failures[i];
    // The reason, after the command shown (which names the option whatever the reader said).
    const std::size_t reason = checked.failures[i].find("`: ");
    ASSERT_NE(reason, std::string::npos) << checked.failures[i];
    EXPECT_NE(checked.failures[i].find(expected[i].second, reason), std::string::npos) << checked.failures[i];
  }
}

// Every script run as a program (not the ones sourced) gives its help and refuses an option it
// does not know, before it does anything, so --check answers for it.
TEST(DocCommands, ScriptsGiveHelpAndRefuseUnknownOptions) {
  int scripts = 0;
  for (const auto& entry : std::filesystem::directory_iterator(Root + "/scripts")) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".sh" || readFile(entry.path().string()).rfind("#!", 0) != 0) continue;
    ++scripts;
    const ShellRun help = runScript(name, {"--help"});
    EXPECT_EQ(help.status, 0) << name << ": " << help.output;
    EXPECT_NE(help.output.find("--help"), std::string::npos) << name << "'s help does not list its options:\n"
                                                             << help.output;
    const ShellRun refused = runScript(name, {"--check", "--no-such-option"});
    EXPECT_EQ(refused.status, 2) << name << ": " << refused.output;
    EXPECT_NE(refused.output.find("--no-such-option"), std::string::npos) << name << ": " << refused.output;
  }
  EXPECT_GE(scripts, 8);
}
