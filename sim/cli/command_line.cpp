#include "command_line.h"

#include "generations.h"
#include "suggestion.h"
#include "verbs.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

namespace bm::sim {

namespace {

constexpr const char *kExitStatus =
    "0 every expectation held (no walk broke a promise); 1 one failed, or a device did; 2 bad "
    "input (an option, a scenario that cannot be read, a folder that cannot be written), said "
    "before anything boots; 70 the device could not come to rest (the device clock's watchdog "
    "names what kept it busy); 130 interrupted (Ctrl-C or SIGTERM), every device ended.";

// A number as a person writes it: "5", "0.5", "1000000000".
std::string numberText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

// What a number option takes: whole or not, and its bounds (low itself excluded when above).
struct Bound {
  double low, high;
  bool whole = true;
  bool above = false;
};

std::string numberProblem(const std::string &text, const Bound &bound) {
  double value = 0;
  const char *end = text.data() + text.size();
  const std::from_chars_result read = std::from_chars(text.data(), end, value);
  if (text.empty() || read.ec == std::errc::invalid_argument || read.ptr != end ||
      !std::isfinite(value))
    return "\"" + text + "\" is not a number";
  if (bound.whole && (text.find_first_not_of("-0123456789") != std::string::npos))
    return "\"" + text + "\" is not a whole number";
  const bool inside = (bound.above ? value > bound.low : value >= bound.low) &&
                      value <= bound.high && read.ec != std::errc::result_out_of_range;
  if (inside)
    return {};
  const std::string kind = bound.whole ? "a whole number" : "a number";
  const std::string range =
      bound.above ? "above " + numberText(bound.low) + " and at most " + numberText(bound.high)
                  : "from " + numberText(bound.low) + " to " + numberText(bound.high);
  return "takes " + kind + " " + range + ", not " + text;
}

CLI::Validator number(const Bound &bound) {
  return CLI::Validator([bound](std::string &text) { return numberProblem(text, bound); }, "");
}

CLI::Validator oneOf(std::vector<std::string> words) {
  return CLI::Validator(
      [words](std::string &text) -> std::string {
        if (std::find(words.begin(), words.end(), text) != words.end())
          return {};
        std::string list;
        for (const std::string &word : words)
          list += (list.empty() ? "" : ", ") + word;
        return "\"" + text + "\" is not one of " + list + didYouMean(text, words);
      },
      "");
}

// A release as a person may write it: "7" for 7.0, where 7.0 is one.
std::string releaseNamed(const std::string &word) {
  const std::vector<std::string> &known = knownGenerations();
  if (!word.empty() && word.find_first_not_of("0123456789") == std::string::npos &&
      std::find(known.begin(), known.end(), word + ".0") != known.end())
    return word + ".0";
  return word;
}

// A list of generations as generationsIn reads it, each release in it named as releaseNamed
// names it; the list is rewritten so.
CLI::Validator generationList() {
  return CLI::Validator(
      [](std::string &list) -> std::string {
        std::string named, word;
        for (const char c : list + ",") {
          if (c != ',' && c != '-') {
            word += c;
            continue;
          }
          named += releaseNamed(word) + c;
          word.clear();
        }
        named.pop_back();
        try {
          generationsIn(named);
        } catch (const std::invalid_argument &error) {
          return error.what();
        }
        list = named;
        return {};
      },
      "");
}

// One release, for the one run it plays.
CLI::Validator oneGeneration() {
  return CLI::Validator(
      [](std::string &release) -> std::string {
        release = releaseNamed(release);
        const std::vector<std::string> &known = knownGenerations();
        if (std::find(known.begin(), known.end(), release) != known.end())
          return {};
        std::string list;
        for (const std::string &name : known)
          list += (list.empty() ? "" : " ") + name;
        return "unknown iOS version \"" + release + "\" (known: " + list + ")" +
               (release.find_first_of(",-") != std::string::npos
                    ? "; a run plays one version, bmsim matrix a list"
                    : "");
      },
      "");
}

// Every command and option, with what it does and its default; what the reading fills.
struct Declaration {
  CommandLine line;
  std::string matrixList = "all", exploreList = "all", topic;
  bool markdown = false;
  CLI::App app{"Boots a simulated device, drives it and shows what happens.", "bmsim"};
  CLI::App *demo, *shell, *serve, *run, *matrix, *explore, *help;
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

Declaration::Declaration() {
  app.set_help_flag("--help,-h", "this text");
  flag(&app, "--keep", line.keep,
       "keep each device's folder (its timeline.log among it) and say where it is");
  option(&app, "--clock", line.clock, "MODE",
         "the device's clock: device (time stands still while anything of the device runs and "
         "jumps to the next deadline when all of it waits), paced (the same, kept to one device "
         "second a wall-clock second) or wall (the machine's own clock)",
         "device; paced for shell and serve")
      ->check(oneOf({"device", "paced", "wall"}));
  app.set_version_flag("--version", "bmsim " BM_VERSION, "says bmsim's version");
  app.require_subcommand(0, 1);

  demo = command("demo", "boot a device and walk through what the system does, as a story");

  RunOptions &r = line.run;
  run = command("run", "play scenario files, a device each, one after another, and check their "
                       "expectations");
  option(run, "--report", r.report, "DIR",
         "a page per file in DIR (and index.html for several): the run drawn as tracks over time "
         "beside the scenario's lines; opens from disk",
         "none");
  option(run, "--failure-report", r.failureReport, "DIR", "such a page only for a file that failed",
         "none");
  option(run, "--trace", r.trace, "FILE",
         "the run in the Trace Event Format (Perfetto, chrome://tracing); one file; needs Node.js",
         "none");
  option(run, "--json", r.json, "FILE",
         "the run as bmsim records it, as JSON: its events, lines and sections; one file", "none");
  alias(run, "--results", r.json, "FILE");
  option(run, "--ios", r.ios, "VERSION", "play at this generation instead of the device line's",
         "the device line's")
      ->transform(oneGeneration());
  flag(run, "--keep-going", r.keepGoing, "after a failed expectation go on with the next section");
  option(run, "FILE", r.files, "FILE", "the scenario files", "")->required();

  MatrixOptions &m = line.matrix;
  matrix = command("matrix", "play one scenario file at each generation, a device each, side by "
                             "side, and table its sections by generation: held, FAILED, n/a (not "
                             "for that generation) or - (not played)");
  option(matrix, "--ios", matrixList, "LIST",
         "the generations: all (4.0 to 8.0), or releases and ranges such as 4.2-8.0 or 5,6.0-7.0",
         "all")
      ->transform(generationList());
  option(matrix, "--report", m.report, "DIR", "DIR/index.html with the table and each run's tracks",
         "none");
  option(matrix, "--jobs", m.jobs, "N", "runs played at once", "as many as there are cores to use")
      ->check(number({1, 64}));
  option(matrix, "FILE", m.file, "FILE", "the scenario file", "")->required();

  ExploreOptions &e = line.explore;
  e.seed = uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000;
  explore = command("explore",
                    "random walks of the scenario language's actions on fresh devices, each "
                    "checked against what Brightmantle promises; a walk that breaks a promise is "
                    "shrunk to a short scenario that bmsim run plays; at the end, a table of what "
                    "the walks reached, each promise's cases by the values of its conditions");
  option(explore, "--seed", e.seed, "N", "the walks' first seed: walk i has seed N+i",
         "from the time")
      ->check(number({0, 999999999999999}));
  CLI::Option *minutes =
      option(explore, "--minutes", e.minutes, "M", "walk for M minutes", numberText(e.minutes))
          ->check(number({0, 1e6, false, true}));
  walks = option(explore, "--walks", e.walks, "N", "play N walks instead of walking for minutes",
                 "none")
              ->check(number({1, 1e9}));
  minutes->excludes(walks);
  option(explore, "--steps", e.steps, "N", "actions a walk", std::to_string(e.steps))
      ->check(number({1, 1000}));
  option(explore, "--ios", exploreList, "LIST",
         "the generations walked, a walk each in turn; a list as matrix --ios takes it", "all")
      ->transform(generationList());
  option(explore, "--report", e.out, "DIR",
         "where each shrunk scenario is written, as explore-SEED.scn, and the last walks played "
         "are kept (job-N)",
         e.out);
  alias(explore, "--out", e.out, "DIR");
  option(explore, "--shrink-minutes", e.shrinkMinutes, "M", "the most a shrinking takes",
         numberText(e.shrinkMinutes))
      ->check(number({0, 1e6, false, true}));
  option(explore, "--jobs", e.jobs, "N", "walks played at once",
         "as many as there are cores to use")
      ->check(number({1, 64}));
  option(explore, "--json", e.json, "FILE",
         "the table of what the walks reached, with the run's figures, as JSON", "none");
  option(explore, "--check", e.check, "FILE",
         "instead of walks, play a scenario file once and check it against the same promises",
         "none");

  ShellOptions &s = line.shell;
  shell = command("shell", "drive a device by hand, one scenario command a line");
  option(shell, "--record", s.record, "FILE",
         "at the end, what was played written to FILE as a scenario (the waits as they came, what "
         "followed each action as expectations) for bmsim run",
         "none");

  ServeOptions &v = line.serve;
  serve = command("serve", "the device in a browser, live: the phone, its apps and why each is "
                           "alive, banners, tabs, the Settings panes and the timeline, and the "
                           "actions to take; Ctrl-C ends it");
  option(serve, "--port", v.port, "N", "the port on 127.0.0.1; 0 picks a free one",
         std::to_string(v.port))
      ->check(number({0, 65535}));
  option(serve, "--recordings", v.recordings, "DIR",
         "where the page's recordings are saved, as recording-N.scn", "the current folder")
      ->check(CLI::ExistingDirectory);
  option(serve, "FILE", v.file, "FILE",
         "a scenario played live, its expectations checked; without it the default device boots",
         "");

  help = command("help", "how a command is used (bmsim's own without one); \"scenarios\": the "
                         "scenario language");
  flag(help, "--markdown", markdown, "every command's usage in Markdown, for docs/bmsim.md");
  option(help, "COMMAND", topic, "COMMAND", "a command, or scenarios", "");
}

OptionUsage usageOf(const CLI::Option &option) {
  OptionUsage usage;
  usage.positional = option.get_positional();
  usage.name = usage.positional ? option.get_name(true) : option.get_name(false, true);
  usage.value = option.get_type_name();
  usage.about = option.get_description();
  usage.fallback = option.get_default_str();
  usage.many = option.get_items_expected_max() > 1;
  usage.required = option.get_required();
  return usage;
}

CommandUsage usageOf(const CLI::App &command, bool top) {
  CommandUsage usage{top ? "" : command.get_name(), command.get_description(), {}};
  for (const CLI::Option *option : command.get_options()) {
    if (option->get_group().empty() || option == command.get_help_ptr())
      continue;
    usage.options.push_back(usageOf(*option));
  }
  // What it takes first, then its options.
  std::stable_partition(usage.options.begin(), usage.options.end(),
                        [](const OptionUsage &option) { return option.positional; });
  return usage;
}

std::vector<std::string> commandNames(const CLI::App &app) {
  std::vector<std::string> names;
  for (const CLI::App *command : app.get_subcommands([](const CLI::App *) { return true; }))
    names.push_back(command->get_name());
  return names;
}

// "bmsim run [OPTION...] FILE..."
std::string usageLine(const CommandUsage &command) {
  std::string line = "bmsim" + (command.name.empty() ? "" : " " + command.name);
  if (std::any_of(command.options.begin(), command.options.end(),
                  [](const OptionUsage &option) { return !option.positional; }))
    line += " [OPTION...]";
  if (command.name.empty())
    line += " COMMAND [ARG...]";
  for (const OptionUsage &option : command.options)
    if (option.positional)
      line += " " + (option.required ? option.name : "[" + option.name + "]") +
              (option.many ? "..." : "");
  return line;
}

// text from column indent, lines of at most width, the first one's first `taken` columns taken.
std::string wrapped(const std::string &text, size_t indent, size_t taken, size_t width = 100) {
  std::string out, line(taken, ' ');
  bool empty = true;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find(' ', at), text.size());
    const std::string word = text.substr(at, end - at);
    at = end + 1;
    if (!empty && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line.assign(indent, ' ');
      empty = true;
    }
    line += (empty ? "" : " ") + word;
    empty = false;
  }
  return out + line + "\n";
}

// A table of names and what they do, the text beside the name or below it.
std::string entries(const std::vector<std::pair<std::string, std::string>> &rows) {
  constexpr size_t kColumn = 24;
  std::string out;
  for (const auto &[name, about] : rows) {
    const std::string head = "  " + name;
    if (head.size() + 2 > kColumn) {
      out += head + "\n" + wrapped(about, kColumn, kColumn);
    } else {
      std::string text = wrapped(about, kColumn, kColumn);
      text.replace(0, head.size(), head);
      out += text;
    }
  }
  return out;
}

// What a command does, as a sentence of its own.
std::string sentence(std::string about) {
  about[0] = char(std::toupper(static_cast<unsigned char>(about[0])));
  return about.back() == '.' ? about : about + ".";
}

std::string optionHead(const OptionUsage &option) {
  return option.positional || option.value.empty() ? option.name + (option.many ? "..." : "")
                                                   : option.name + " " + option.value;
}

std::string helpOf(const Declaration &declared, const CLI::App *command) {
  const bool top = command == &declared.app;
  const CommandUsage usage = usageOf(*command, top);
  std::string text = "usage: " + usageLine(usage) + "\n\n" + wrapped(sentence(usage.about), 0, 0);
  if (top) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const CLI::App *sub : command->get_subcommands([](const CLI::App *) { return true; }))
      rows.emplace_back(sub->get_name(), sub->get_description());
    text += "\nCommands:\n" + entries(rows);
  }
  std::vector<std::pair<std::string, std::string>> taken, rows;
  for (const OptionUsage &option : usage.options)
    (option.positional ? taken : rows)
        .emplace_back(optionHead(option),
                      option.about + (option.fallback.empty() || option.fallback == "off"
                                          ? ""
                                          : " (default: " + option.fallback + ")"));
  rows.emplace_back("--help", "this text");
  if (!taken.empty())
    text += "\nArguments:\n" + entries(taken);
  text += "\nOptions:\n" + entries(rows);
  if (!top)
    text += "\n" + wrapped("bmsim's own options (--keep, --clock) go before or after the "
                           "command: bmsim --help.",
                           0, 0);
  else
    text += "\nExit status:\n" + wrapped(kExitStatus, 2, 2) + "\n" +
            wrapped("bmsim COMMAND --help says how a command is used; bmsim help scenarios, the "
                    "scenario language. The options above go before or after the command.",
                    0, 0);
  return text;
}

std::string markdownCell(std::string text) {
  for (size_t at = 0; (at = text.find('|', at)) != std::string::npos; at += 2)
    text.insert(at, "\\");
  return text;
}

} // namespace

CommandLine readCommandLine(const std::vector<std::string> &words) {
  auto declared = std::make_unique<Declaration>();
  Declaration &d = *declared;
  CommandLine &line = d.line;
  const auto chosen = [&]() -> const CLI::App * {
    const std::vector<CLI::App *> parsed = d.app.get_subcommands();
    return parsed.empty() ? nullptr : parsed.front();
  };
  if (words.empty())
    throw BadInput("which command?\n\n" + helpOf(d, &d.app));
  std::vector<std::string> reversed(words.rbegin(), words.rend()); // as CLI11 takes them
  try {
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
    if (run.files.size() > 1 && !run.trace.empty())
      throw BadInput("run: --trace writes one run: give it one scenario file");
    if (run.files.size() > 1 && !run.json.empty())
      throw BadInput("run: --json writes one run: give it one scenario file");
  } else if (command == d.matrix) {
    line.command = CommandLine::Command::Matrix;
    line.matrix.generations = generationsIn(d.matrixList);
  } else {
    line.command = CommandLine::Command::Explore;
    line.explore.generations = generationsIn(d.exploreList);
    if (d.walks->count() > 0)
      line.explore.minutes = 0;
  }
  return line;
}

std::vector<CommandUsage> declaredUsage() {
  const auto declared = std::make_unique<Declaration>();
  std::vector<CommandUsage> usage{usageOf(declared->app, true)};
  for (const CLI::App *command :
       declared->app.get_subcommands([](const CLI::App *) { return true; }))
    usage.push_back(usageOf(*command, false));
  return usage;
}

std::string helpText(const std::string &command) {
  const auto declared = std::make_unique<Declaration>();
  if (command.empty())
    return helpOf(*declared, &declared->app);
  const std::vector<std::string> names = commandNames(declared->app);
  if (std::find(names.begin(), names.end(), command) == names.end())
    throw BadInput("help: unknown command: " + command + didYouMean(command, names) +
                   " (bmsim --help)");
  return helpOf(*declared, declared->app.get_subcommand(command));
}

std::string usageMarkdown() {
  std::string text;
  for (const CommandUsage &command : declaredUsage()) {
    text +=
        command.name.empty() ? "### bmsim's own options\n\n" : "### bmsim " + command.name + "\n\n";
    text += "    " + usageLine(command) + "\n\n" + sentence(command.about) + "\n\n";
    if (command.options.empty())
      continue;
    text += "| Option | What it does | Default |\n|---|---|---|\n";
    for (const OptionUsage &option : command.options)
      text += "| `" + optionHead(option) + "` | " + markdownCell(option.about) + " | " +
              markdownCell(option.fallback.empty() ? "-" : option.fallback) + " |\n";
    text += "\n";
  }
  return text + "### Exit status\n\n" + kExitStatus + "\n";
}

} // namespace bm::sim
