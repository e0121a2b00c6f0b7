// bmsim's usage as a person reads it, against its one declaration: each command's help is its
// own, docs/bmsim.md's usage is the declaration's, and every option the README and docs/ give a
// command is one it has.
#include "command_line.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace bm::sim {
namespace {

std::string readAll(const std::filesystem::path &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every option bmsim takes before or after any command.
std::set<std::string> ownOptions() {
  std::set<std::string> names{"--help", "-h"};
  const std::vector<CommandUsage> usage = declaredUsage();
  for (const OptionUsage &option : usage.front().options)
    names.insert(option.name);
  return names;
}

TEST(Usage, EveryOptionSaysWhatItDoesAndItsDefault) {
  for (const CommandUsage &command : declaredUsage()) {
    SCOPED_TRACE(command.name);
    EXPECT_FALSE(command.about.empty());
    for (const OptionUsage &option : command.options) {
      EXPECT_FALSE(option.about.empty()) << option.name;
      if (!option.positional && option.name != "--version")
        EXPECT_FALSE(option.fallback.empty()) << option.name << " says no default";
    }
  }
}

// A command's help lists its options, each an entry of its own, and none of another's.
TEST(Usage, EachCommandsHelpIsItsOwn) {
  const std::vector<CommandUsage> commands = declaredUsage();
  const std::string top = helpText("");
  for (size_t i = 1; i < commands.size(); ++i)
    EXPECT_NE(top.find("\n  " + commands[i].name + " "), std::string::npos) << commands[i].name;
  for (size_t i = 1; i < commands.size(); ++i) {
    const CommandUsage &command = commands[i];
    SCOPED_TRACE(command.name);
    const std::string help = helpText(command.name);
    EXPECT_EQ(help.rfind("usage: bmsim " + command.name, 0), 0u) << help;
    std::set<std::string> own;
    for (const OptionUsage &option : command.options) {
      own.insert(option.name);
      EXPECT_NE(help.find("\n  " + option.name), std::string::npos) << option.name << "\n" << help;
    }
    for (const CommandUsage &other : commands)
      for (const OptionUsage &option : other.options)
        if (!own.contains(option.name))
          EXPECT_EQ(help.find("\n  " + option.name + " "), std::string::npos)
              << option.name << " is " << (other.name.empty() ? "bmsim" : other.name) << "'s:\n"
              << help;
    EXPECT_EQ(help.find("Commands:"), std::string::npos) << help;
  }
  EXPECT_THROW(helpText("nothing"), BadInput);
}

TEST(Usage, TheDocsUsageIsTheDeclarations) {
  const std::string docs = readAll(BM_SOURCE "/docs/bmsim.md");
  const std::string begin = "<!-- usage: begin -->\n", end = "<!-- usage: end -->";
  const size_t from = docs.find(begin), to = docs.find(end);
  ASSERT_NE(from, std::string::npos) << "docs/bmsim.md has no \"" << begin << "\"";
  ASSERT_NE(to, std::string::npos);
  EXPECT_EQ(docs.substr(from + begin.size(), to - from - begin.size()), usageMarkdown())
      << "docs/bmsim.md's usage is not bmsim's: make it anew with build/bin/bmsim help "
         "--markdown";
}

// The options a text gives a command: every "bmsim COMMAND --option" in its code spans and code
// lines, by command.
std::vector<std::pair<std::string, std::string>> optionsNamed(const std::string &text) {
  std::vector<std::string> pieces; // code spans and code lines
  bool fenced = false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("```")) {
      fenced = !fenced;
      continue;
    }
    if (fenced || line.starts_with("    ")) {
      pieces.push_back(line);
      continue;
    }
    for (size_t at = line.find('`'); at != std::string::npos;) {
      const size_t close = line.find('`', at + 1);
      if (close == std::string::npos)
        break;
      pieces.push_back(line.substr(at + 1, close - at - 1));
      at = line.find('`', close + 1);
    }
  }
  std::vector<std::pair<std::string, std::string>> named;
  for (const std::string &piece : pieces) {
    std::istringstream words(piece);
    std::string command;
    bool afterBmsim = false;
    for (std::string word; words >> word;) {
      const std::string bare = word.substr(
          word.find_first_not_of("[(") == std::string::npos ? 0 : word.find_first_not_of("[("));
      if (word == "bmsim" || word.ends_with("/bmsim")) {
        afterBmsim = true;
        command.clear();
      } else if (word == "&&" || word == ";" || word == "|") {
        if (word != "|")
          afterBmsim = false;
      } else if (afterBmsim && bare.starts_with("--")) {
        const size_t stop = bare.find_first_of("=]),.…");
        named.emplace_back(command, bare.substr(0, stop));
      } else if (afterBmsim && command.empty() && !word.starts_with("-")) {
        command = word.substr(0, word.find_first_of("',.;:"));
      }
    }
  }
  return named;
}

TEST(Usage, TheDocsGiveEachCommandOnlyItsOwnOptions) {
  std::map<std::string, std::set<std::string>> declared;
  for (const CommandUsage &command : declaredUsage())
    for (const OptionUsage &option : command.options)
      declared[command.name].insert(option.name);
  const std::set<std::string> own = ownOptions();
  std::vector<std::filesystem::path> texts{BM_SOURCE "/README.md"};
  for (const auto &entry : std::filesystem::directory_iterator(BM_SOURCE "/docs"))
    if (entry.path().extension() == ".md")
      texts.push_back(entry.path());
  size_t checked = 0;
  for (const std::filesystem::path &path : texts)
    for (const auto &[command, option] : optionsNamed(readAll(path))) {
      ++checked;
      if (own.contains(option) || !declared.contains(command))
        continue;
      EXPECT_TRUE(declared[command].contains(option))
          << path.filename() << " gives bmsim " << command << " " << option
          << ", which it does not declare";
    }
  EXPECT_GT(checked, 0u) << "the texts name no command's options";

  // The reading itself, on a made-up text.
  const auto found = optionsNamed("see `bmsim --keep run --report DIR FILE` and\n"
                                  "```\n$ build/bin/bmsim explore [--seed N] --jobs=2 && ls --all\n"
                                  "```\nnot bmsim run --trace outside code\n");
  EXPECT_EQ(
      found,
      (std::vector<std::pair<std::string, std::string>>{
          {"", "--keep"}, {"run", "--report"}, {"explore", "--seed"}, {"explore", "--jobs"}}));
}

} // namespace
} // namespace bm::sim
