// bmsim's commands and options, declared once in CLI11 with what each does and its default, and
// what the reading fills. The reading (command_line.cpp), the help and the docs' usage (usage.cpp)
// are made from it.
#pragma once

#include "command_line.h"

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace bm::sim {

// Every command and option, and the values the reading fills. Made anew for each reading, help or
// usage, and used by the thread that made it alone.
struct Declaration {
  CommandLine line;
  std::string matrixList = "all", exploreList = "all", topic;
  std::string runShard, matrixShard, exploreShard; // K/N, or empty for the whole
  bool markdown = false;
  CLI::App app{"Boots a simulated device, drives it and shows what happens.", "bmsim"};
  CLI::App *demo, *shell, *serve, *run, *matrix, *explore, *merge, *list, *help;
  CLI::Option *walks;

  Declaration();

  template <class T>
  CLI::Option *option(CLI::App *command, const std::string &name, T &into, const char *value,
                      const std::string &about, const std::string &fallback) {
    return command->add_option(name, into, about)->type_name(value)->default_str(fallback);
  }
  // An old name of an option, still read, never shown.
  template <class T>
  CLI::Option *alias(CLI::App *command, const std::string &name, T &into, const char *value) {
    return command->add_option(name, into)->type_name(value)->group("");
  }
  CLI::Option *flag(CLI::App *command, const std::string &name, bool &into,
                    const std::string &about) {
    return command->add_flag(name, into, about)->default_str("off");
  }
  CLI::App *command(const char *name, const char *about) {
    CLI::App *sub = app.add_subcommand(name, about);
    sub->fallthrough(); // bmsim's own options after the command too
    return sub;
  }
};

// A --shard value (checked already) as the part it names; the whole for an empty one.
Shard shardOf(const std::string &text);

// Made from the declaration (usage.cpp): a command's help (bmsim's for the app itself), what it
// declares, and the commands' names.
std::string helpOf(const Declaration &declared, const CLI::App *command);
CommandUsage usageOf(const CLI::App &command, bool top);
std::vector<std::string> commandNames(const CLI::App &app);

} // namespace bm::sim
