// bmsim: boots a simulated device, drives it and shows what happens.
#include "children.h"
#include "explore.h"
#include "run_command.h"
#include "runner.h"
#include "scenario.h"
#include "serve.h"
#include "simulated_device.h"
#include "verbs.h"

#include "bm/process.h"
#include "objc/bridge.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

namespace sim = bm::sim;

namespace {

// A raw literal keeps the line breaks and indentation as typed. It ends at the first closing
// parenthesis followed directly by a double quote, so text added here must not hold that pair.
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
  matrix [--ios all|LIST] [--report DIR] FILE
                play FILE at each generation of LIST (all: 4.0 ... 8.0; or e.g. 4.2-8.0 or
                5.0,6.0-7.0), a device each, as many at once as there are cores, and print its
                sections by generation: held, FAILED, n/a (not for that generation) or - (not
                played); --report: DIR/index.html with the table and each run's tracks
  explore [--seed N] [--minutes M | --walks N] [--steps N] [--ios VERSION|all] [--out DIR]
          [--shrink-minutes M] | explore --check FILE
                random walks of the actions below on fresh devices (a generation each, from
                VERSION or all), each checked against what Brightmantle promises; a walk that
                breaks a promise is shrunk to a short scenario, written to DIR (./explore) as
                explore-SEED.scn for bmsim run; --seed N replays the walks from seed N (walk i
                has seed N+i); 5 minutes unless told; --shrink-minutes M bounds each
                shrinking (10); --check FILE plays a scenario file once and checks it
                against the same promises
  shell         drive a device by hand, one scenario command a line
  serve [--port N] [FILE]
                the device in a browser: serves a page on 127.0.0.1 (port 8640, 0: a free
                one) that shows the phone, its apps and why each is alive, banners, tabs, the
                Settings panes and the timeline, live, and takes the actions below; boots the
                default device, or plays FILE live and checks its expectations; Ctrl-C ends it
  --help        this text
  --keep        keep each device's folder (its timeline.log among it) and say where it is
)";

// Kept apart from kUsage because the help prints the scenario language between the two. main
// answers 2 for words it cannot read; demo gives 0 or 1.
constexpr const char *kExitStatus =
    R"(Exit status: 0 every expectation held; 1 one failed (or the device did); 2 bad input (a scenario
that cannot be read, a bad option or generation list, a folder that cannot be written), said before
anything boots.
)";

// The demo's story; each section is a feature, which behaved when its expectations held.
constexpr const char *kDemo = R"(
section "Without Brightmantle's help the radio is suspended when its background time runs out"
device ios=7.0 background-time=6
launch com.example.radio
wait 2
home
expect app.task.begin id=com.example.radio
expect app.task.expire id=com.example.radio within 10
expect app.suspend id=com.example.radio within 5
wait 0
expect-no app.tick id=com.example.radio for 2

section "Enabled in Brightmantle, the radio plays on long past its background time"
write BMEnable-com.example.radio true
launch com.example.radio
wait 1
home
expect-no app.task.expire id=com.example.radio for 10
expect app.tick id=com.example.radio

section "Locked, the device stays awake for PreventSleepTime (10 s), then sleeps"
lock
expect-no device.sleep for 8
expect device.sleep within 5
wait 0
expect-no app.tick for 2

section "Unlocking wakes the device and the radio plays on"
unlock
expect device.wake
expect app.tick id=com.example.radio within 3

section "With immediately-idle-sleep the device sleeps as soon as it is locked"
write BMImmediatelyIdleSleepEnable-com.example.radio true
lock
expect device.sleep within 2
wait 1
unlock
expect device.wake

section "Chosen for relaunch, the radio comes back in the background each time it exits"
write BMAutoRelaunchEnable-com.example.radio true
kill com.example.radio
expect app.exit id=com.example.radio
expect app.launch id=com.example.radio mode=background within 2

section "Chosen for start-up, the radio is launched in the background when the device boots"
write BMStartUpEnable-com.example.radio true
reboot
expect app.launch id=com.example.radio mode=background within 10
expect app.tick id=com.example.radio

section "Safari in the background opens a copied URL in a new tab, and a banner says so"
launch com.apple.mobilesafari
home
wait 1.5
copy "Have a look: http://example.com/radio-schedule"
expect tab browser=com.apple.mobilesafari url=http://example.com/radio-schedule
expect banner title=Safari message="Opened http://example.com/radio-schedule"

section "So does Chrome, once OpenTabBackgroundChrome is on"
set OpenTabBackgroundChrome true
launch com.google.chrome.ios
home
wait 1.5
copy "http://example.com/chrome-tab"
expect tab browser=com.google.chrome.ios url=http://example.com/chrome-tab
expect banner title=Chrome message="Opened http://example.com/chrome-tab"

section "With AddToReadingList on, SpringBoard adds copied URLs to Safari's reading list"
set AddToReadingList true
wait 1.5
copy "To read later: http://example.com/long-article"
expect readinglist.add url=http://example.com/long-article preview="Added by Brightmantle"
expect banner title=Safari message="Added to ReadingList To read later: http://example.com/long-article"

section "In Settings, Brightmantle's pane stores what the user switches, and hides a group"
settings open
expect settings.rows pane=BrightmantlePreferenceController
settings set PreventSleepTime 30
expect settings.set key=PreventSleepTime value=30
settings overscroll 80
settings overscroll 80
settings overscroll 80
expect-no settings.rows for 1
settings overscroll 80
expect settings.rows pane=BrightmantlePreferenceController
)";

// Plays the built-in story on one device and sums it up as a table. The exit status comes from the
// sections' results, since the runner marks the current section as not held for a failed
// expectation and for a device error alike.
int demo(bool keep) {
  const std::vector<sim::Command> commands = sim::parseScenario(kDemo, sim::stagedApps());
  sim::Runner runner(sim::Telling::Story, keep);
  std::printf("Brightmantle on a simulated device: the Radio app, a background time of 6 s.\n");
  // With true, a failure skips only the rest of its section, so later features are still tried.
  // The answer can be dropped: the story opens with a section, so a failure has one to be recorded
  // in.
  runner.play(commands, true);
  // The first column is 84 wide, exactly the length of the longest title, the one about the radio
  // without help. A longer title would push its answer out of line.
  std::printf("\n%-84s %s\n", "Feature", "Behaved");
  bool all = true;
  // A section is listed once it has begun, so when the device fails to boot the table ends at the
  // section that asked for it.
  for (const sim::SectionResult &section : runner.sections()) {
    std::printf("%-84s %s\n", section.title.c_str(), section.held ? "yes" : "NO");
    // One section that did not hold keeps this false to the end, while the loop still prints the
    // others.
    all = all && section.held;
  }
  std::printf("\nTo see the device live in a browser: build/bin/bmsim serve, then open the "
              "address it prints.\n");
  return all ? 0 : 1;
}

// Reads, plays and shows one line at a time until the input ends. The runner prints a failed
// expectation and the shell goes on, so the answer is 0 unless the device fails or an interruption
// comes while a command plays or the shell idles.
int shell(bool keep) {
  sim::Runner runner(sim::Telling::Shell, keep);
  const sim::InstalledApps apps = sim::stagedApps();
  std::printf("bmsim shell: one scenario command a line (\"device\" first, or the default "
              "device boots); an empty line shows what happened; end with Ctrl-D.\n");
  std::string line;
  // Blank lines and lines that cannot be read count too, so the number in a message is the line's
  // place in this session.
  for (int number = 1;; ++number) {
    std::printf("bmsim> ");
    // The prompt has no line break, so without the flush it could stay in the buffer while getline
    // waits.
    std::fflush(stdout);
    // The line is read first, so an interruption noticed after it came in drops that line
    // unplayed.
    if (!std::getline(std::cin, line) || sim::interrupted())
      return 0;
    try {
      // A line that cannot be read is said and skipped; the device plays on.
      const std::optional<sim::Command> command =
          sim::parseLine(line, number, apps, runner.deviceOptions());
      // With nothing to play, a fifth of a second of idling reads and tells the events that came
      // since the last line. Before a device has booted there are none.
      if (!command) {
        if (runner.booted())
          runner.idle(0.2);
        continue;
      }
      // A session keeps one device. The error is caught below like an unreadable line, so the
      // booted device plays on.
      if (command->kind == sim::Verb::Device && runner.booted())
        throw sim::ScenarioError(number, "the device has booted already");
      // The runner has no player for repeat and end and would throw a logic_error, which ends the
      // shell. Refused here, the line is only reported.
      if (command->isBlock())
        throw sim::ScenarioError(number, "repeat ... end is for scenario files");
      // The first command that needs a device boots the default one: a session that starts with
      // "wait 1" plays "device" and then "wait 1", both under number 1. A section only records a
      // title, so it boots nothing.
      if (!runner.booted() && command->kind != sim::Verb::Device &&
          command->kind != sim::Verb::Section)
        runner.playOne(*sim::parseLine("device", number, apps, {}));
      runner.playOne(*command);
      // Half a second in which the events the command set off are shown before the next prompt.
      // Later ones are told with the next line, empty or not.
      runner.idle(0.5);
    } catch (const sim::ScenarioError &error) {
      std::printf("%s\n", error.what());
    } catch (const std::exception &error) {
      // The runner throws on an interruption as well, so one that comes during a wait ends the
      // shell here with 1, while one noticed at the prompt ends it with 0.
      std::printf("device error: %s\n", error.what());
      return 1;
    }
  }
}

} // namespace

// Settles what needs no device first, help and bad options, and only then does the set-up that the
// commands share. The command's answer becomes the exit status.
int main(int argc, char **argv, char **envp) {
  // The program's own name is left out, so bmsim alone gives an empty list, which is how the help
  // below tells it from --help.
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
  // Comes after the words have been read, so that bad input ends with 2 before any of this starts.
  bm::platform::startTestProcess(argc, argv, envp);
  // The runner polls sim::interrupted() while it waits, and the shell after each line it reads, so
  // the watch is set before a command runs.
  sim::watchInterruptions();
  sim::endWithParentBmsim();
  // Lives until main returns. The runner opens a pool of its own for each preference and each
  // copy, so their objects do not pile up here over a long run.
  bm::objc::AutoreleasePool pool;
  switch (line.command) {
  case sim::CommandLine::Command::Demo:
    return demo(line.keep);
  case sim::CommandLine::Command::Shell:
    return shell(line.keep);
  case sim::CommandLine::Command::Serve:
    return sim::serve(line.serve.port, line.serve.file, line.keep);
  case sim::CommandLine::Command::Run:
    return sim::runCommand(line.run);
  case sim::CommandLine::Command::Matrix:
    return sim::matrixCommand(line.matrix);
  case sim::CommandLine::Command::Explore:
    return sim::explore::exploreCommand(line.explore);
  // Answered above, before the set-up. The other cases return, so the 2 below is left for a value
  // that names no command to run.
  case sim::CommandLine::Command::Help:
    break;
  }
  return 2;
}
