/*
 * Turns the words after the program's name into one CommandLine that says which command to carry
 * out and with what options. A Declaration made for the call holds the CLI11 parser and the
 * result, and the code after the parse only adds what depends on the chosen command. Requests for
 * help or the version come back as ordinary results with their text filled in, while words that
 * can't be used end in BadInput, usually with a pointer to the fitting --help.
 */
#include "command_line.h"

#include "declaration.h"
#include "generations.h"
#include "verbs.h"
#include "words.h"

#include <CLI/CLI.hpp>

#include <memory>

namespace bm::sim {

CommandLine readCommandLine(const std::vector<std::string> &words) {
  auto declared = std::make_unique<Declaration>();
  Declaration &d = *declared;
  CommandLine &line = d.line;
  // Asked anew at each use because the answer changes with parsing: after a failed parse it still
  // gives the command recognised before the error, so messages can name it.
  const auto chosen = [&]() -> const CLI::App * {
    const std::vector<CLI::App *> parsed = d.app.get_subcommands();
    return parsed.empty() ? nullptr : parsed.front();
  };
  if (words.empty())
    throw BadInput("which command?\n\n" + helpOf(d, &d.app));
  std::vector<std::string> reversed(words.rbegin(), words.rend()); // as CLI11 takes them
  try {
    // CLI11 reports help and version by throwing types derived from ParseError, so their handlers
    // must stay ahead of the general one.
    d.app.parse(reversed);
  } catch (const CLI::CallForHelp &) {
    line.command = CommandLine::Command::Help;
    line.text = helpOf(d, chosen() ? chosen() : &d.app);
    return line;
  } catch (const CLI::CallForVersion &version) {
    line.command = CommandLine::Command::Version;
    line.text = std::string(version.what()) + "\n";
    return line;
  } catch (const CLI::ParseError &error) {
    const CLI::App *command = chosen();
    std::string what = error.what();
    // bmsim's own options are no command's.
    const bool own = what.starts_with("--clock") || what.starts_with("--keep");
    const std::string where = command && !own ? command->get_name() + ": " : "";
    const std::string helpAt =
        command ? " (bmsim " + command->get_name() + " --help)" : " (bmsim --help)";
    // The parser's remaining() leaves out its subcommands' leftovers, so the command's own are
    // appended.
    std::vector<std::string> extras = d.app.remaining();
    if (command)
      for (const std::string &word : command->remaining())
        extras.push_back(word);
    if (dynamic_cast<const CLI::ExtrasError *>(&error) && !extras.empty()) {
      const std::string &word = extras.front();
      if (!command && !word.starts_with("-"))
        throw BadInput("unknown command: " + word + didYouMean(word, commandNames(d.app)) + helpAt);
      if (word.starts_with("-")) {
        std::vector<std::string> names{"--keep", "--clock", "--help", "--version"};
        if (command)
          for (const OptionUsage &option : usageOf(*command, false).options)
            names.push_back(option.name);
        // The name is cut at "=", so "--sed=4" is reported and compared as "--sed"; without "="
        // the whole word is kept.
        throw BadInput(where + "unknown option " + word.substr(0, word.find('=')) +
                       didYouMean(word.substr(0, word.find('=')), names) + helpAt);
      }
      throw BadInput(where + "one argument too many: " + word + helpAt);
    }
    // CLI11's "--report: 1 required DIR missing": said as the option's need.
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&error) && what.find(':') != std::string::npos)
      what = what.substr(0, what.find(':')) + " needs a value";
    throw BadInput(where + what + helpAt);
  }
  const CLI::App *command = chosen();
  if (!command)
    throw BadInput("which command? (bmsim --help)");
  RunOptions &run = line.run;
  line.shell.keep = line.serve.keep = run.keep = line.matrix.keep = line.explore.keep = line.keep;
  if (command == d.help) {
    line.command = CommandLine::Command::Help;
    if (d.markdown) {
      line.text = usageMarkdown();
    } else if (d.topic == "scenarios") {
      line.text = "Scenario files: one command a line, \"#\" starts a comment, a value with spaces "
                  "in \"double quotes\".\n" +
                  languageHelp();
    } else {
      line.text = helpText(d.topic);
    }
  } else if (command == d.demo) {
    line.command = CommandLine::Command::Demo;
  } else if (command == d.shell) {
    line.command = CommandLine::Command::Shell;
  } else if (command == d.serve) {
    line.command = CommandLine::Command::Serve;
  } else if (command == d.run) {
    line.command = CommandLine::Command::Run;
    run.shard = shardOf(d.runShard);
    // The shard is applied before the counts below, so --trace and --json are judged by the files
    // left to this shard.
    run.files = run.shard.of(run.files);
    if (run.files.size() > 1 && !run.trace.empty())
      throw BadInput("run: --trace writes one run: give it one scenario file");
    if (run.files.size() > 1 && !run.json.empty())
      throw BadInput("run: --json writes one run: give it one scenario file");
  } else if (command == d.matrix) {
    line.command = CommandLine::Command::Matrix;
    line.matrix.shard = shardOf(d.matrixShard);
    line.matrix.generations = line.matrix.shard.of(generationsIn(d.matrixList));
  } else if (command == d.list) {
    line.command = CommandLine::Command::List;
  } else if (command == d.merge) {
    line.command = CommandLine::Command::Merge;
  } else {
    // Every command not matched above lands here, so a new one needs its own branch before this.
    line.command = CommandLine::Command::Explore;
    // Unlike matrix, explore keeps the whole list and carries its shard along unapplied.
    line.explore.generations = generationsIn(d.exploreList);
    line.explore.shard = shardOf(d.exploreShard);
    if (d.walks->count() > 0)
      line.explore.minutes = 0;
  }
  // line refers into the Declaration, so this copies the result out before that is destroyed.
  return line;
}

} // namespace bm::sim
