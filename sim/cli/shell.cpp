/*
 * Drives one simulated device through a Runner in two ways: from a built-in scenario, or from
 * commands typed on standard input. The demo parses its whole story first and takes its answer
 * from the runner's sections. The shell parses and plays a line at a time, boots a default device
 * if the first action comes without one, and can collect the actions with their times in a
 * Recording. That recording is written after the input loop, also when a device error ended it.
 */
#include "commands.h"

#include "recording.h"
#include "runner.h"
#include "scenario.h"
#include "simulated_device.h"

#include "bm/files.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>

namespace fs = std::filesystem;

namespace bm::sim {

namespace {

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

} // namespace

// Plays on past failed expectations, so that later sections still get their row. The status of
// play is not used: the answer is 0 only when every section held.
int demoCommand(bool keep) {
  const std::vector<Command> commands = parseScenario(kDemo, stagedApps());
  Runner runner(Narration::Story, keep);
  std::printf("Brightmantle on a simulated device: the Radio app, a background time of 6 s.\n");
  runner.play(commands, true);
  // The width pads short titles so that the answers line up; it does not cut a longer one.
  std::printf("\n%-84s %s\n", "Feature", "Behaved");
  bool all = true;
  for (const SectionResult &section : runner.sections()) {
    std::printf("%-84s %s\n", section.title.c_str(), section.held ? "yes" : "NO");
    all = all && section.held;
  }
  std::printf("\nTo see the device live in a browser: build/bin/bmsim serve, then open the "
              "address it prints.\n");
  return all ? 0 : 1;
}

namespace {

// What the shell played, written to file as a scenario once it ends; false when it could not be.
bool writeRecording(Recording &recording, const Runner &runner, const std::string &file) {
  // The device's events are added in one go at the end, after the commands were noted as they were
  // played, and before the recording is asked whether it is empty.
  for (const platform::TimelineEvent &event : runner.events())
    recording.observed(event);
  if (recording.empty()) {
    std::printf("bmsim shell: nothing was recorded (no action was played); %s is not written\n",
                file.c_str());
    // Having nothing to write is not a failure, and a file already at that path stays as it was.
    return true;
  }
  try {
    platform::writeFileWhole(file, recording.text());
  } catch (const std::runtime_error &error) {
    std::printf("bmsim shell: %s cannot be written: %s\n", file.c_str(), error.what());
    return false;
  }
  std::printf("bmsim shell: recorded in %s; replay it with bmsim run %s\n", file.c_str(),
              file.c_str());
  return true;
}

} // namespace

// Answers 2 when the recording's folder is missing, 1 after a device error or a recording that
// could not be written, and 0 otherwise. Mistyped lines do not change the status.
int shellCommand(const ShellOptions &options) {
  if (!options.record.empty()) {
    // Checked before the device is made, so that a whole session is not played with nowhere to put
    // it. Made absolute because a bare file name has no parent path of its own.
    const fs::path folder = fs::absolute(options.record).parent_path();
    if (!fs::is_directory(folder)) {
      std::fprintf(stderr, "bmsim: shell: --record %s: no folder %s to write it in\n",
                   options.record.c_str(), folder.c_str());
      return 2;
    }
  }
  Runner runner(Narration::Shell, options.keep);
  const InstalledApps apps = stagedApps();
  // From the device's boot, with --record.
  std::unique_ptr<Recording> recording;
  std::printf("bmsim shell: one scenario command a line (\"device\" first, or the default "
              "device boots); an empty line shows what happened; end with Ctrl-D.\n");
  int status = 0;
  std::string line;
  // Counts every line typed, empty and refused ones too, so an error's number is that of the
  // prompt it answers.
  for (int number = 1;; ++number) {
    std::printf("bmsim> ");
    // The prompt ends without a newline, so it could stay in the buffer while the read below
    // waits.
    std::fflush(stdout);
    // Asked after the read, because that is where the loop waits; a line that arrives along with
    // an interruption is not played.
    if (!std::getline(std::cin, line) || interrupted())
      break;
    try {
      // A line that cannot be read is said and skipped; the device plays on.
      const std::optional<Command> command = parseLine(line, number, apps, runner.deviceOptions());
      // An empty line plays nothing, but gives a booted device a moment to run and show what
      // happened.
      if (!command) {
        if (runner.booted())
          runner.idle(0.2);
        continue;
      }
      if (command->verb == Verb::Device && runner.booted())
        throw ScenarioError(number, "the device has booted already");
      // A block spans several lines up to its end, and here each line is played as soon as it is
      // read.
      if (command->isBlock())
        throw ScenarioError(number, "repeat ... end is for scenario files");
      // The first real action boots a default device. A device line does its own booting, and a
      // section line can come before any device.
      if (!runner.booted() && command->verb != Verb::Device && command->verb != Verb::Section)
        runner.play(*parseLine("device", number, apps, {}));
      // A device line has not booted anything yet when it passes here, so after one the recording
      // is made at the next line, from the options the runner then holds.
      if (!options.record.empty() && runner.booted() && !recording)
        recording = std::make_unique<Recording>(runner.deviceOptions(), 0);
      // Taken after any default boot above, so the boot is not counted as part of the command's
      // time.
      const double began = runner.clock().now();
      // A line its user could not play is not recorded.
      if (runner.play(*command) && recording)
        recording->played(*command, began, runner.clock().now());
      // Comes after the end time was noted, so this pause is not counted in the recorded command.
      runner.idle(0.5);
    } catch (const ScenarioError &error) {
      // A scenario error costs just this line and the loop goes on; any other error below ends the
      // session.
      std::printf("%s\n", error.what());
    } catch (const std::exception &error) {
      std::printf("device error: %s\n", error.what());
      status = 1;
      break;
    }
  }
  if (!options.record.empty()) {
    // The message below is for a session without a recording; one that was written has already
    // been reported by writeRecording.
    if (recording && !writeRecording(*recording, runner, options.record))
      status = 1;
    else if (!recording)
      std::printf("bmsim shell: nothing was recorded (no device booted); %s is not written\n",
                  options.record.c_str());
  }
  return status;
}

} // namespace bm::sim
