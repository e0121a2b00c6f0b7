#include "command_line.h"

#include "generations.h"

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

// K/N with 1 <= K <= N <= 1000.
std::string shardText(const std::string &text) {
  const size_t slash = text.find('/');
  const std::string k = text.substr(0, slash),
                    n = slash == std::string::npos ? "" : text.substr(slash + 1);
  if (slash == std::string::npos || !wholeNumber(k).empty() || !wholeNumber(n).empty() ||
      k.size() > 4 || n.size() > 4 || std::stoul(k) < 1 || std::stoul(k) > std::stoul(n) ||
      std::stoul(n) > 1000)
    return "takes K/N, the K-th of N parts (1 <= K <= N <= 1000), not \"" + text + "\"";
  return {};
}

Shard shardOf(const std::string &text) {
  if (text.empty())
    return {};
  const size_t slash = text.find('/');
  return {std::stoul(text.substr(0, slash)) - 1, std::stoul(text.substr(slash + 1))};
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
  std::string runShard;
  runCommand
      ->add_option("--shard", runShard,
                   "play the K-th of N disjoint parts of the files (CI shards)")
      ->check(shardText, "K/N");
  runCommand->add_option("FILE", run.files)->required();

  MatrixOptions &matrix = line.matrix;
  std::string matrixList = "all";
  CLI::App *matrixCommand =
      command("matrix", "bmsim matrix [--ios all|LIST] [--report DIR] [--shard K/N] FILE");
  matrixCommand->add_option("--ios", matrixList)->check(generationList, "LIST");
  matrixCommand->add_option("--report", matrix.report);
  std::string matrixShard;
  matrixCommand
      ->add_option("--shard", matrixShard,
                   "play the K-th of N disjoint parts of the generations (CI shards)")
      ->check(shardText, "K/N");
  matrixCommand->add_option("FILE", matrix.file)->required();

  ExploreOptions &explore = line.explore;
  explore.seed = uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000;
  std::string exploreList = "all";
  CLI::App *exploreCommand =
      command("explore", "bmsim explore [--seed N] [--minutes M | --walks N] [--steps N] "
                         "[--ios VERSION|all] [--out DIR] [--shrink-minutes M] [--jobs N] "
                         "[--json FILE] [--memory FILE] [--shard K/N] | --check FILE");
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
  exploreCommand->add_option("--memory", explore.memory,
                             "the failures remembered, played first on the next run "
                             "(default: failures.json in the --out folder)");
  std::string exploreShard;
  exploreCommand
      ->add_option("--shard", exploreShard,
                   "play the K-th of N disjoint parts of the walks: walk i when i mod N is K - 1")
      ->check(shardText, "K/N");

  MergeOptions &merge = line.merge;
  CLI::App *mergeCommand = command("merge", "bmsim merge [--json FILE] FILE...");
  mergeCommand->add_option("--json", merge.json, "where the joined report is written as JSON");
  mergeCommand->add_option("FILE", merge.files, "the shards' reports (bmsim explore --json)")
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
    run.shard = shardOf(runShard);
    run.files = run.shard.of(run.files);
    if (run.files.size() > 1 && !run.trace.empty())
      throw BadInput("run: --trace writes one run: give it one scenario file");
    if (run.files.size() > 1 && !run.results.empty())
      throw BadInput("run: --results writes one run: give it one scenario file");
  } else if (chosen == matrixCommand) {
    line.command = CommandLine::Command::Matrix;
    matrix.shard = shardOf(matrixShard);
    matrix.generations = matrix.shard.of(generationsIn(matrixList));
  } else if (chosen == mergeCommand) {
    line.command = CommandLine::Command::Merge;
  } else {
    line.command = CommandLine::Command::Explore;
    explore.generations = generationsIn(exploreList);
    explore.shard = shardOf(exploreShard);
    if (walks->count() > 0)
      explore.minutes = 0;
  }
  return line;
}

} // namespace bm::sim
