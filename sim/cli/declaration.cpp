/*
 * Builds a CLI11 parser whose options write straight into the fields of the Declaration that owns
 * it, so parsing the words is what fills the options structs. The constructor registers bmsim's
 * own options first, then each command with its options and checks. Shards, generation lists and
 * the help topic land as text in members beside `line`, to be converted after the parse; shardOf
 * does that for shards. The default shown in the help is separate text: it sets no field, so a
 * field keeps its initial value when its option is absent.
 */
#include "declaration.h"

#include "option_checks.h"
#include "vocabulary.h"

#include <chrono>

namespace bm::sim {

namespace {

// K/N with 1 <= K <= N <= 1000: the K-th of N parts.
CLI::Validator shardOfN() {
  // A CLI11 validator answers an empty string to accept the value and an error text to refuse it.
  return CLI::Validator(
      [](const std::string &text) -> std::string {
        const size_t slash = text.find('/');
        // Digits alone, at most four of them, so std::stoul below can neither throw nor overflow,
        // and signs and spaces are refused.
        const auto whole = [](const std::string &digits) {
          return !digits.empty() && digits.size() <= 4 &&
                 digits.find_first_not_of("0123456789") == std::string::npos;
        };
        // Without a slash, n must be set empty by hand: npos + 1 wraps to 0, and "3" would be read
        // as 3/3. A second slash stays in n, as in "2/3/4", and fails the digit test.
        const std::string k = text.substr(0, slash),
                          n = slash == std::string::npos ? "" : text.substr(slash + 1);
        // The digit tests come first, so that the short circuit keeps std::stoul from seeing
        // anything else. K needs no upper limit of its own, being at most N.
        if (!whole(k) || !whole(n) || std::stoul(k) < 1 || std::stoul(k) > std::stoul(n) ||
            std::stoul(n) > 1000)
          return "takes K/N, the K-th of N parts (1 <= K <= N <= 1000), not \"" + text + "\"";
        return {};
      },
      "K/N");
}

} // namespace

// Expects text that shardOfN accepted, which also keeps count at 1 or more, as Shard::has divides
// by it. Empty text gives the default Shard, index 0 of 1, which has everything.
Shard shardOf(const std::string &text) {
  if (text.empty())
    return {};
  const size_t slash = text.find('/');
  // K counts from 1 and index from 0: "2/3" becomes index 1, count 3, which holds items 1, 4, 7
  // and so on.
  return {std::stoul(text.substr(0, slash)) - 1, std::stoul(text.substr(slash + 1))};
}

// CLI11 keeps references to the members bound here, so the Declaration must stay alive and in
// place until the parse is done.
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
  // No command at all passes the parser, so the reading has to deal with that case itself; two
  // commands are refused.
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
  // Writes the same field as --json, so the run command cannot tell which name was used.
  alias(run, "--results", r.json, "FILE");
  // A transform may replace the text before it is stored, where a check only accepts or refuses
  // it.
  option(run, "--ios", r.ios, "VERSION", "play at this generation instead of the device line's",
         "the device line's")
      ->transform(oneGeneration());
  flag(run, "--keep-going", r.keepGoing, "after a failed expectation go on with the next section");
  // Bound to the text in runShard, not to r.shard, which needs shardOf.
  option(run, "--shard", runShard, "K/N",
         "play the K-th of N disjoint parts of the files: file i when i mod N is K - 1 (a CI "
         "job of N)",
         "all")
      ->check(shardOfN());
  option(run, "FILE", r.files, "FILE", "the scenario files", "")->required();

  MatrixOptions &m = line.matrix;
  matrix = command("matrix", "play one scenario file at each generation, a device each, side by "
                             "side, and table its sections by generation: held, FAILED, n/a (not "
                             "for that generation) or - (not played)");
  // The transform runs only on a value that was given; otherwise matrixList still holds the plain
  // word "all".
  option(matrix, "--ios", matrixList, "LIST",
         "the generations: all (4.0 to 8.0), or releases and ranges such as 4.2-8.0 or 5,6.0-7.0",
         "all")
      ->transform(generationList());
  option(matrix, "--report", m.report, "DIR", "DIR/index.html with the table and each run's tracks",
         "none");
  // Zero is refused when typed, so m.jobs is 0 only when the option is absent, which means as many
  // as the cores.
  option(matrix, "--jobs", m.jobs, "N", "runs played at once", "as many as there are cores to use")
      ->check(number({1, 64}));
  option(matrix, "--shard", matrixShard, "K/N",
         "play the K-th of N disjoint parts of the generations: generation i of LIST when i mod N "
         "is K - 1",
         "all")
      ->check(shardOfN());
  option(matrix, "FILE", m.file, "FILE", "the scenario file", "")->required();

  ExploreOptions &e = line.explore;
  // Set before the parse, which overwrites it when --seed is given. It differs from one
  // Declaration to the next, so the help says "from the time" instead of a number.
  e.seed = uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000;
  explore = command("explore",
                    "random walks of the scenario language's actions on fresh devices, each "
                    "checked against what Brightmantle promises; a walk that breaks a promise is "
                    "played again and, when it breaks it again, shrunk to a short scenario that "
                    "fails in each of 5 plays of bmsim run (one that does not come back is "
                    "reported as flaky, with its seed, and no file); at the end, a table of what "
                    "the walks reached, each promise's cases by the values of its conditions");
  option(explore, "--seed", e.seed, "N", "the walks' first seed: walk i has seed N+i",
         "from the time")
      ->check(number({0, 999999999999999}));
  // The default shown is made from the field itself, so the help follows a change of its initial
  // value.
  CLI::Option *minutes =
      option(explore, "--minutes", e.minutes, "M",
             "walk for M minutes: the whole run, the failures remembered and shrinking included",
             numberText(e.minutes))
          ->check(number({0, 1e6, false, true}));
  // Starts at 1 because e.walks == 0 is how the exploration knows to go by minutes.
  walks = option(explore, "--walks", e.walks, "N", "play N walks instead of walking for minutes",
                 "none")
              ->check(number({1, 1e9}));
  // Giving both is an error. The default minutes do not count as given, so --walks alone is
  // accepted and e.minutes stays 5, unused as a bound.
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
  // Left empty when absent, because the default path depends on --report and is put together by
  // the exploration.
  option(explore, "--memory", e.memory, "FILE",
         "the failures found, kept and played first by the next run (a fixed one forgotten)",
         "failures.json in the --report folder");
  // --walks bounds the walk numbers, not this shard's share: --walks 10 --shard 2/3 plays walks 1,
  // 4 and 7, three in all.
  option(explore, "--shard", exploreShard, "K/N",
         "play the K-th of N disjoint parts of the walks: walk i when i mod N is K - 1", "all")
      ->check(shardOfN());
  option(explore, "--check", e.check, "FILE",
         "instead of walks, play a scenario file once and check it against the same promises",
         "none");

  MergeOptions &g = line.merge;
  merge = command("merge", "join the --json reports of explore's shards into the report of one "
                           "run (walks, violations, flakes, what the walks reached) and print it");
  option(merge, "--json", g.json, "FILE", "the joined report, as JSON", "none");
  option(merge, "FILE", g.files, "FILE", "the shards' reports (bmsim explore --json)", "")
      ->required();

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
  // The folder must already exist, or the parse fails; it is not made here.
  option(serve, "--recordings", v.recordings, "DIR",
         "where the page's recordings are saved, as recording-N.scn", "the current folder")
      ->check(CLI::ExistingDirectory);
  option(serve, "FILE", v.file, "FILE",
         "a scenario played live, its expectations checked; without it the default device boots",
         "");

  list = command("list", "print a table of what a scenario may name");
  // The accepted words come from listNames(), but the description names the tables by hand, so a
  // new table needs both.
  option(list, "WHAT", line.list, "WHAT",
         "the table: apps (the installed applications), keys (the preference keys), panes (the "
         "Settings panes), events (the events and their fields) or generations",
         "")
      ->required()
      ->check(oneOf(listNames()));

  help = command("help", "how a command is used (bmsim's own without one); \"scenarios\": the "
                         "scenario language");
  flag(help, "--markdown", markdown, "every command's usage in Markdown, for docs/bmsim.md");
  // No check is attached, so an unknown name passes the parse and is left to whoever looks up the
  // topic.
  option(help, "COMMAND", topic, "COMMAND", "a command, or scenarios", "");
}

} // namespace bm::sim
