#include "command_line.h"

#include "generations.h"
#include "suggestion.h"
#include "vocabulary.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>

namespace bm::sim {

namespace {

// A list of generations as --ios takes it (generationsIn): empty when it is one, else why not.
std::string generationList(const std::string &list) {
  try {
    generationsIn(list);
    return {};
  } catch (const std::invalid_argument &error) {
    return error.what();
  }
}

std::string wholeNumber(const std::string &text) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
    return "takes a whole number of at most 18 digits, not \"" + text + "\"";
  return {};
}

std::string oneGeneration(const std::string &release) {
  const std::vector<std::string> &known = knownGenerations();
  if (std::find(known.begin(), known.end(), release) != known.end())
    return {};
  std::string list;
  for (const std::string &name : known)
    list += " " + name;
  return "takes one iOS version of:" + list + "; not \"" + release + "\"";
}

} // namespace

CommandLine readCommandLine(const std::vector<std::string> &words) {
  CommandLine line;
  if (words.empty())
    return line;
  CLI::App app("boots a simulated device, drives it and shows what happens", "bmsim");
  // Each command's --help is bmsim's: it says it all, from the tables.
  app.set_help_flag("--help,-h");
  app.add_flag("--keep", line.keep);
  app.add_option("--clock", line.clock)->check(CLI::IsMember({"wall", "device", "paced"}));
  app.require_subcommand(0, 1);
  const auto command = [&](const char *name, const char *usage) {
    CLI::App *sub = app.add_subcommand(name, usage);
    sub->fallthrough(); // --keep and --help after the command too
    return sub;
  };

  CLI::App *demo = command("demo", "bmsim demo");
  CLI::App *shell = command("shell", "bmsim shell [--record FILE]");
  shell->add_option("--record", line.shell.record);

  ServeOptions &serve = line.serve;
  CLI::App *serveCommand = command("serve", "bmsim serve [--port N] [--recordings DIR] [FILE]");
  serveCommand->add_option("--port", serve.port)->check(CLI::Range(0, 65535));
  serveCommand->add_option("--recordings", serve.recordings)->check(CLI::ExistingDirectory);
  serveCommand->add_option("FILE", serve.file);

  RunOptions &run = line.run;
  CLI::App *runCommand = command("run", "bmsim run [OPTION...] FILE...");
  runCommand->add_option("--report", run.report);
  runCommand->add_option("--failure-report", run.failureReport);
  runCommand->add_option("--trace", run.trace);
  runCommand->add_option("--ios", run.ios)->check(oneGeneration, "VERSION");
  runCommand->add_option("--results", run.results);
  runCommand->add_flag("--keep-going", run.keepGoing);
  runCommand->add_option("FILE", run.files)->required();

  MatrixOptions &matrix = line.matrix;
  std::string matrixList = "all";
  CLI::App *matrixCommand = command("matrix", "bmsim matrix [--ios all|LIST] [--report DIR] FILE");
  matrixCommand->add_option("--ios", matrixList)->check(generationList, "LIST");
  matrixCommand->add_option("--report", matrix.report);
  matrixCommand->add_option("FILE", matrix.file)->required();

  ExploreOptions &explore = line.explore;
  explore.seed = uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000;
  std::string exploreList = "all";
  CLI::App *exploreCommand =
      command("explore", "bmsim explore [--seed N] [--minutes M | --walks N] [--steps N] "
                         "[--ios VERSION|all] [--out DIR] [--shrink-minutes M] [--jobs N] "
                         "[--json FILE] | --check FILE");
  exploreCommand->add_option("--seed", explore.seed)->check(wholeNumber, "N");
  CLI::Option *minutes = exploreCommand->add_option("--minutes", explore.minutes)
                             ->check(CLI::PositiveNumber & CLI::Range(0.0, 1e9));
  CLI::Option *walks = exploreCommand->add_option("--walks", explore.walks)
                           ->check(CLI::Range(size_t{1}, size_t{1000000000}));
  minutes->excludes(walks);
  exploreCommand->add_option("--steps", explore.steps)->check(CLI::Range(1, 1000));
  exploreCommand->add_option("--ios", exploreList)->check(generationList, "LIST");
  exploreCommand->add_option("--out", explore.out);
  exploreCommand->add_option("--shrink-minutes", explore.shrinkMinutes)
      ->check(CLI::PositiveNumber & CLI::Range(0.0, 1e9));
  exploreCommand->add_option("--check", explore.check);
  exploreCommand->add_option("--jobs", explore.jobs)->check(CLI::Range(size_t{1}, size_t{64}));
  exploreCommand->add_option("--json", explore.json);

  CLI::App *listCommand = command("list", "bmsim list apps|keys|panes|events|generations");
  listCommand
      ->add_option("WHAT", line.list,
                   "the table to print: the installed applications, the preference keys, the "
                   "Settings panes, the events and their fields, or the generations")
      ->required();

  std::vector<std::string> reversed(words.rbegin(), words.rend()); // as CLI11 takes them
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp &) {
    return line;
  } catch (const CLI::ParseError &error) {
    std::string what = error.what();
    for (const CLI::App *sub : app.get_subcommands())
      what =
          std::string(sub->get_name()) + ": " + what + " (usage: " + sub->get_description() + ")";
    throw BadInput(what + (app.get_subcommands().empty() ? " (bmsim --help)" : ""));
  }
  if (app.get_subcommands().empty())
    throw BadInput("which command? (bmsim --help)");
  const CLI::App *chosen = app.get_subcommands().front();
  line.shell.keep = serve.keep = run.keep = matrix.keep = explore.keep = line.keep;
  if (chosen == demo) {
    line.command = CommandLine::Command::Demo;
  } else if (chosen == shell) {
    line.command = CommandLine::Command::Shell;
  } else if (chosen == serveCommand) {
    line.command = CommandLine::Command::Serve;
  } else if (chosen == runCommand) {
    line.command = CommandLine::Command::Run;
    if (run.files.size() > 1 && !run.trace.empty())
      throw BadInput("run: --trace writes one run: give it one scenario file");
    if (run.files.size() > 1 && !run.results.empty())
      throw BadInput("run: --results writes one run: give it one scenario file");
  } else if (chosen == matrixCommand) {
    line.command = CommandLine::Command::Matrix;
    matrix.generations = generationsIn(matrixList);
  } else if (chosen == listCommand) {
    line.command = CommandLine::Command::List;
    const std::vector<std::string> &names = listNames();
    if (std::find(names.begin(), names.end(), line.list) == names.end())
      throw BadInput("list: unknown table \"" + line.list + "\"" + didYouMean(line.list, names) +
                     " (usage: " + listCommand->get_description() + ")");
  } else {
    line.command = CommandLine::Command::Explore;
    explore.generations = generationsIn(exploreList);
    if (walks->count() > 0)
      explore.minutes = 0;
  }
  return line;
}

} // namespace bm::sim
