// bmsim shell: scenario commands typed one a line, played on one device as they come.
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

// What the shell played, written to file as a scenario once it ends; false when it could not be.
bool writeRecording(Recording &recording, const Runner &runner, const std::string &file) {
  for (const platform::TimelineEvent &event : runner.events())
    recording.observed(event);
  if (recording.empty()) {
    std::printf("bmsim shell: nothing was recorded (no action was played); %s is not written\n",
                file.c_str());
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

int shellCommand(const ShellOptions &options) {
  if (!options.record.empty()) {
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
  for (int number = 1;; ++number) {
    std::printf("bmsim> ");
    std::fflush(stdout);
    if (!std::getline(std::cin, line) || interrupted())
      break;
    try {
      // A line that cannot be read is said and skipped; the device plays on.
      const std::optional<Command> command = parseLine(line, number, apps, runner.deviceOptions());
      if (!command) {
        if (runner.booted())
          runner.idle(0.2);
        continue;
      }
      if (command->verb == Verb::Device && runner.booted())
        throw ScenarioError(number, "the device has booted already");
      if (command->isBlock())
        throw ScenarioError(number, "repeat ... end is for scenario files");
      if (!runner.booted() && command->verb != Verb::Device && command->verb != Verb::Section)
        runner.play(*parseLine("device", number, apps, {}));
      if (!options.record.empty() && runner.booted() && !recording)
        recording = std::make_unique<Recording>(runner.deviceOptions(), 0);
      const double began = runner.clock().now();
      // A line its user could not play is not recorded.
      if (runner.play(*command) && recording)
        recording->played(*command, began, runner.clock().now());
      runner.idle(0.5);
    } catch (const ScenarioError &error) {
      std::printf("%s\n", error.what());
    } catch (const std::exception &error) {
      std::printf("device error: %s\n", error.what());
      status = 1;
      break;
    }
  }
  if (!options.record.empty()) {
    if (recording && !writeRecording(*recording, runner, options.record))
      status = 1;
    else if (!recording)
      std::printf("bmsim shell: nothing was recorded (no device booted); %s is not written\n",
                  options.record.c_str());
  }
  return status;
}

} // namespace bm::sim
