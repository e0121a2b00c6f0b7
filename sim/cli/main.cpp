// bmsim: boots a simulated device, drives it and shows what happens. Reads the command line and
// hands it to its command.
#include "children.h"
#include "commands.h"
#include "serve.h"
#include "simulated_device.h"
#include "verbs.h"

#include "bm/clock.h"
#include "bm/process.h"
#include "objc/bridge.h"

#include <cstdio>
#include <cstdlib>

namespace sim = bm::sim;

namespace {

constexpr const char *kUsage = R"(usage: bmsim [--keep] COMMAND
  demo          boot a device and walk through what the system does, as a story
  run [OPTION...] FILE...
                play scenario files (one device each) and check their expectations
    --report DIR          a page per file in DIR (and index.html for several): the run drawn
                          as tracks over time beside the scenario's lines; opens from disk
    --failure-report DIR  such a page only for a file that failed
    --trace FILE.json     the run in the Trace Event Format (Perfetto, chrome://tracing); one
                          file; needs Node.js
    --ios VERSION         play at this generation instead of the device line's
    --keep-going          after a failed expectation go on with the next section
    --results FILE.json   the run as bmsim records it (its events, lines and sections); one file
    --shard K/N           play only file i when i mod N is K - 1 (a CI job of N)
  matrix [--ios all|LIST] [--report DIR] [--shard K/N] FILE
                play FILE at each generation of LIST (all: 4.0 ... 8.0; or e.g. 4.2-8.0 or
                5.0,6.0-7.0), a device each, as many at once as there are cores, and print its
                sections by generation: held, FAILED, n/a (not for that generation) or - (not
                played); --report: DIR/index.html with the table and each run's tracks;
                --shard K/N: only generation i of LIST when i mod N is K - 1
  explore [--seed N] [--minutes M | --walks N] [--steps N] [--ios VERSION|all] [--out DIR]
          [--shrink-minutes M] [--jobs N] [--json FILE] [--memory FILE] [--shard K/N]
          | explore --check FILE
                random walks of the actions below on fresh devices (a generation each, from
                VERSION or all), each checked against what Brightmantle promises; a walk that
                breaks a promise is played again and, when it breaks it again, shrunk to a
                short scenario that fails in each of 5 plays, written to DIR (./explore) as
                explore-SEED.scn for bmsim run; one that does not come back is reported as
                flaky, with its seed, and no file is written; --seed N replays the walks from
                seed N (walk i has seed N+i); --minutes M (5) bounds the whole run, shrinking
                included; --shrink-minutes M bounds each shrinking (10); --jobs N plays N
                walks at once (as many as there are cores); the failures found are remembered
                (--memory FILE, DIR/failures.json) and played first by the next run, a fixed
                one forgotten; --shard K/N plays walk i when i mod N is K - 1; at the end, a
                table of what the walks reached, each promise's cases by the values of its
                conditions (--json FILE writes it as JSON); --check FILE plays a scenario
                file once and checks it against the same promises
  merge [--json FILE] FILE...
                join the --json reports of explore's shards into one run's report (walks,
                violations, what the walks reached) and print it; --json FILE writes it
  shell [--record FILE]
                drive a device by hand, one scenario command a line; --record FILE: at the
                end, what was played written to FILE as a scenario (the waits as they came,
                what followed each action as expectations) for bmsim run
  serve [--port N] [--recordings DIR] [FILE]
                the device in a browser: serves a page on 127.0.0.1 (port 8640, 0: a free
                one) that shows the phone, its apps and why each is alive, banners, tabs, the
                Settings panes and the timeline, live, and takes the actions below; boots the
                default device, or plays FILE live and checks its expectations; what the page
                records it saves in DIR (the current folder) as recording-N.scn; Ctrl-C ends it
  --help        this text
  --keep        keep each device's folder (its timeline.log among it) and say where it is
  --clock=device|paced|wall
                the device's clock: device (the default; time stands still while anything
                of the device runs and jumps to the next deadline when all of it waits),
                paced (the same, kept to one device second a wall-clock second: shell and
                serve's default) or wall (the machine's own clock, as the device has no clock)
)";

constexpr const char *kExitStatus =
    R"(Exit status: 0 every expectation held; 1 one failed (or the device did); 2 bad input (a scenario
that cannot be read, a bad option or generation list, a folder that cannot be written), said before
anything boots; 70 the device could not come to rest (the device clock's watchdog names what kept it
busy).
)";

// Names the clock a run of bmsim that another started plays its device on.
constexpr const char *kClockVariable = "BMSIM_CLOCK";

// Starts the device's clock before anything else, where this process plays a device itself; where
// it only runs other bmsim processes that do (several files, a matrix, walks), it takes no part,
// and they are told which clock to use.
void startClock(const sim::CommandLine &line) {
  using Command = sim::CommandLine::Command;
  const bool person = line.command == Command::Shell || line.command == Command::Serve;
  std::string word = line.clock;
  if (word.empty())
    word = std::getenv(kClockVariable) ? std::getenv(kClockVariable) : person ? "paced" : "device";
  const bm::clock::Mode mode = bm::clock::parseMode(word).value_or(bm::clock::Mode::Device);
  ::setenv(kClockVariable, bm::clock::modeName(mode), 1);
  const bool playsHere = line.command == Command::Demo || person ||
                         (line.command == Command::Run && line.run.files.size() == 1) ||
                         (line.command == Command::Explore && !line.explore.check.empty());
  if (playsHere)
    bm::clock::start(mode);
}

} // namespace

int main(int argc, char **argv, char **envp) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  sim::CommandLine line;
  try {
    line = sim::readCommandLine(words);
  } catch (const sim::BadInput &error) {
    std::fprintf(stderr, "bmsim: %s\n", error.what());
    return 2;
  }
  if (line.command == sim::CommandLine::Command::Help) {
    // Asked for, on standard output; bmsim alone is bad input, said on standard error.
    std::FILE *out = words.empty() ? stderr : stdout;
    std::fputs(kUsage, out);
    std::fputs(
        "\nScenario files: one command a line, \"#\" starts a comment, a value with spaces in "
        "\"double quotes\".\n",
        out);
    std::fputs(sim::languageHelp().c_str(), out);
    std::fputs(kExitStatus, out);
    return words.empty() ? 2 : 0;
  }
  startClock(line);
  bm::platform::startPlatformProcess(argc, argv, envp);
  sim::watchInterruptions();
  sim::endWithParentBmsim();
  bm::objc::AutoreleasePool pool;
  switch (line.command) {
  case sim::CommandLine::Command::Demo:
    return sim::demoCommand(line.keep);
  case sim::CommandLine::Command::Shell:
    return sim::shellCommand(line.shell);
  case sim::CommandLine::Command::Serve:
    return sim::serve(line.serve.port, line.serve.file, line.serve.recordings, line.keep);
  case sim::CommandLine::Command::Run:
    return sim::runCommand(line.run);
  case sim::CommandLine::Command::Matrix:
    return sim::matrixCommand(line.matrix);
  case sim::CommandLine::Command::Explore:
    return sim::exploreCommand(line.explore);
  case sim::CommandLine::Command::Merge:
    return sim::mergeCommand(line.merge);
  case sim::CommandLine::Command::Help:
    break;
  }
  return 2;
}
