/*
 * Boots a device's processes on a folder of their own, drives them with messages and takes them
 * down again. Construction edits the folder, starts deviced, points this process at that device,
 * then boots backboardd, where the generation has one, and SpringBoard. Each start of a system
 * process waits until its socket or service is there, so the next step can rely on it. Failures
 * come out as runtime_error. One flag for the whole process, set by the signal handler, cuts the
 * longer waits short.
 */
#include "simulated_device.h"

#include "bm/clock.h"
#include "bm/device_folder.h"
#include "bm/files.h"
#include "bm/host_channel.h"
#include "bm/host_protocol.h"
#include "bm/owners.h"
#include "bm/process.h"
#include "bm/timeline.h"
#include "bm/wire/protocol.h"
#include "hostile/plan.h"
#include "objc/bridge.h"

#include <servers/bootstrap.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace fs = std::filesystem;
using namespace bm::objc;

namespace bm::sim {

namespace {

// Atomic because a signal handler writes it while other code reads it. Nothing here sets it back
// to false, so one signal ends the current wait and later ones that look at it.
std::atomic<bool> interruption{false};

void onSignal(int) { interruption = true; }

// Each device's processes keep GNUstep's own files (its defaults and their lock) in the device,
// as a phone's processes have the phone's home: no two devices meet in the user's, where one
// would wait for another's lock.
std::string gnustepEntry(const fs::path &root) {
  // Must name the same file that writeGnustepConfig writes, since the device's processes find
  // their configuration through this variable alone.
  return "GNUSTEP_CONFIG_FILE=" + (root / "GNUstep.conf").string();
}

// Copies the system's configuration without its line for the user's defaults folder, then adds one
// that points into the device. When the system file cannot be opened the loop body does not run,
// and the result is that one line.
void writeGnustepConfig(const fs::path &root) {
  std::ifstream system("/etc/GNUstep/GNUstep.conf");
  std::ofstream config(root / "GNUstep.conf");
  for (std::string line; std::getline(system, line);)
    if (line.rfind("GNUSTEP_USER_DEFAULTS_DIR=", 0) != 0)
      config << line << "\n";
  config << "GNUSTEP_USER_DEFAULTS_DIR=" << (root / "var/mobile/GNUstep/Defaults").string() << "\n";
}

// Asks whether a service name can be looked up now, not which process holds it; restart() and
// reboot() pause for that reason.
bool registered(const char *service) {
  bm::clock::settle(); // a service registered at this instant is seen
  mach_port_t port = 0;
  const kern_return_t found =
      bootstrap_look_up(platform::taskBootstrapPort().get(), service, &port);
  // A successful look-up gives the caller a send right. It is put in an owner at once, because
  // this is polled many times in a row.
  const platform::SendRight right(found == BOOTSTRAP_SUCCESS ? port : MACH_PORT_NULL);
  return found == BOOTSTRAP_SUCCESS;
}

} // namespace

pid_t spawn(const std::vector<std::string> &arguments, const std::string &root,
            const std::vector<std::string> &variables) {
  // None of the caller's own device settings reach the device's processes.
  std::vector<std::string> environment{platform::deviceRootEntry(root), gnustepEntry(root)};
  environment.insert(environment.end(), variables.begin(), variables.end());
  // The device's entries and the caller's extra ones are passed beside the "BM_" prefix, which
  // marks the inherited variables to leave out.
  const pid_t pid = platform::spawnProcess(arguments, environment, "BM_");
  if (!pid)
    throw std::runtime_error("cannot start " + arguments[0]);
  return pid;
}

std::vector<std::string> hostileVariables(const std::vector<std::string> &words) {
  // A compromised app is Hostile's code in that app's process: the kernel is told so at its
  // start, and stamps its messages with that app's audit token.
  const std::string as = hosts::hostile::parsePlan(words).as;
  // Without an as= word Hostile runs as itself, so no entry is added.
  if (as.empty())
    return {};
  return {std::string(wire::kCompromisedAsVariable) + "=" + as};
}

bool interrupted() { return interruption; }

void watchInterruptions() {
  // Zeroed, so SA_RESTART is not set: a system call that a signal breaks off may return early, and
  // its caller gets to look at interrupted().
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

platform::ChildProcess startDeviced(const fs::path &root, const std::string &output) {
  platform::ChildProcess deviced(platform::spawnProcess(
      {BM_DEVICED, root.string()}, {platform::deviceRootEntry(root.string()), gnustepEntry(root)},
      "BM_", output));
  if (!deviced)
    throw std::runtime_error("cannot start " BM_DEVICED);
  const std::string socket = platform::devicedSocketPath(root.string());
  std::string how;
  // 500 rounds of 10 ms make the 5 s limit. Each round also looks whether deviced has ended, so a
  // crash is told at once with its cause instead of after the full wait.
  for (int i = 0; i < 500 && !fs::exists(socket); ++i) {
    if (deviced.ended(&how))
      throw std::runtime_error("deviced ended while starting (" + how + ")");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The loop also ends when its rounds are used up, so the socket is looked for once more to tell
  // the two cases apart.
  if (!fs::exists(socket))
    throw std::runtime_error("deviced did not start");
  return deviced;
}

// Reads the stage folder itself, so it needs no device to be running.
InstalledApps stagedApps() {
  InstalledApps apps;
  for (const platform::InstalledApplication &app :
       platform::installedApplications(BM_DEVICE_STAGE "/Applications"))
    apps.insert(app.bundleIdentifier);
  return apps;
}

SimDevice::SimDevice(const DeviceOptions &options, bool keep,
                     const std::function<void(const std::filesystem::path &)> &prepare)
    : options_(options), folder_(keep) {
  // A constructor that throws does not get its destructor run, so the processes already started
  // are stopped here, in the destructor's order, before the error goes on.
  try {
    if (!options.tweak)
      folder_.removeLibrary();
    if (options.rocketBootstrap)
      folder_.installRocketBootstrap();
    folder_.writeProfile(options.coreFoundation, options.backgroundTime);
    // Runs after the library and profile are settled, so it can change them, and before deviced
    // reads the folder.
    if (prepare)
      prepare(root());
    // Written after prepare, so it replaces any GNUstep.conf that prepare left in the root.
    writeGnustepConfig(root());
    deviced_ = startDeviced(root());
    platform::setDeviceRoot(root().string());
    bootSystem();
  } catch (...) {
    stopSystem();
    deviced_.stop();
    throw;
  }
}

SimDevice::~SimDevice() {
  stopSystem();
  deviced_.stop();
}

// Starts a system process and returns once its service name is registered. It gives up when the
// process ends, on an interruption, or after 20 s.
platform::ChildProcess SimDevice::start(const std::string &devicePath, const char *service) {
  platform::ChildProcess process(spawn({folder_.path(devicePath)}, root().string()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!registered(service)) {
    std::string how;
    if (process.ended(&how))
      throw std::runtime_error(devicePath + " ended while starting (" + how + ")");
    if (interrupted() || std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error(devicePath + " did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return process;
}

void SimDevice::bootSystem() {
  char version[32];
  std::snprintf(version, sizeof version, "%.2f", options_.coreFoundation);
  // Reported before either process starts, so the boot comes ahead of their own events on the
  // timeline. The version has two decimals: 793 becomes "793.00".
  platform::reportEvent("device.boot", {{"ios", options_.ios}, {"cf", version}});
  // backboardd goes first, and start() waits for its assertion service, so that service is there
  // when SpringBoard comes up.
  if (hasBackboardd(options_.coreFoundation))
    backboardd_ = start("/System/Library/CoreServices/backboardd.app/backboardd",
                        platform::kAssertionService);
  springBoard_ =
      start("/System/Library/CoreServices/SpringBoard.app/SpringBoard", platform::kControlService);
}

// Leaves deviced_ running, as a reboot needs. Below iOS 6 backboardd_ is empty here.
void SimDevice::stopSystem() {
  // The applications end with SpringBoard.
  springBoard_.stop();
  backboardd_.stop();
}

void SimDevice::control(const std::string &command) {
  const kern_return_t sent =
      platform::sendHostMessage(platform::kControlService, platform::kControlCommand, command);
  if (sent != KERN_SUCCESS)
    throw std::runtime_error("SpringBoard does not answer (" + std::to_string(sent) + ")");
}

void SimDevice::settings(const std::string &command) {
  // At most two rounds: again is true in the first and false in the second, where a failed send
  // throws whatever its code.
  for (bool again = true;; again = false) {
    if (!registered(platform::kSettingsControlService)) {
      // Asked again each second, as a person taps the icon again: a launch that came while an
      // earlier Settings process was ending (its service gone, its exit not yet seen by
      // SpringBoard) starts nothing.
      const auto began = std::chrono::steady_clock::now();
      // Set one second back so that the first pass sends the launch at once; the next ones follow
      // at about 1 s, 2 s and so on, within the 15 s limit.
      auto asked = began - std::chrono::seconds(1);
      while (!registered(platform::kSettingsControlService)) {
        // If SpringBoard has died no launch can work, so its end is reported here instead of a
        // Settings timeout.
        checkSystem();
        const auto now = std::chrono::steady_clock::now();
        if (interrupted() || now > began + std::chrono::seconds(15))
          throw std::runtime_error("the Settings application did not start");
        if (now - asked >= std::chrono::seconds(1)) {
          control("launch com.apple.Preferences");
          asked = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    const kern_return_t sent = platform::sendHostMessage(platform::kSettingsControlService,
                                                         platform::kControlCommand, command);
    if (sent == KERN_SUCCESS)
      return;
    // The Settings process ended between the look and the send: it is started again, once.
    if (!again || (sent != BOOTSTRAP_UNKNOWN_SERVICE && sent != MACH_SEND_INVALID_DEST))
      throw std::runtime_error("the Settings application does not answer (" + std::to_string(sent) +
                               ")");
  }
}

// Every name other than "backboardd" restarts SpringBoard, so a caller must check the word first.
void SimDevice::restart(const std::string &process) {
  if (process == "backboardd") {
    if (!backboardd_)
      throw std::runtime_error("this device has no backboardd (it came with iOS 6)");
    backboardd_.stop();
    // Gives the old registration time to go. start() asks only whether the name exists, so a
    // leftover one would pass for the new process being ready.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    backboardd_ = start("/System/Library/CoreServices/backboardd.app/backboardd",
                        platform::kAssertionService);
  } else {
    springBoard_.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    springBoard_ = start("/System/Library/CoreServices/SpringBoard.app/SpringBoard",
                         platform::kControlService);
  }
}

void SimDevice::sendHostile(const std::vector<std::string> &words) {
  std::vector<std::string> arguments{folder_.path("/Applications/Hostile.app/Hostile")};
  arguments.insert(arguments.end(), words.begin(), words.end());
  platform::ChildProcess hostile(spawn(arguments, root().string(), hostileVariables(words)));
  // Each message of a burst may wait up to 2 s for room at a stalled service.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The wait ends on exit, after 30 s or on an interruption. Only exit status 0 counts as sent;
  // the checks below sort out the other endings.
  if (hostile.wait(30, interrupted) == 0)
    return;
  if (interrupted())
    throw std::runtime_error("interrupted");
  // The deadline was taken before the wait, so a wait that used its full 30 s is past it here,
  // while a failing exit normally comes earlier and is reported with its cause.
  if (std::chrono::steady_clock::now() >= deadline)
    throw std::runtime_error("Hostile did not finish its sending within 30 s");
  std::string how;
  hostile.ended(&how);
  throw std::runtime_error("Hostile could not send its message (" + how + ")");
}

// Empty entries are skipped, so a device without backboardd passes. The first ended process in the
// order listed is the one named.
void SimDevice::checkSystem() {
  std::string how;
  for (auto [process, name] :
       {std::pair{&backboardd_, "backboardd"}, std::pair{&springBoard_, "SpringBoard"},
        std::pair{&deviced_, "deviced"}})
    if (*process && process->ended(&how))
      throw std::runtime_error(std::string(name) + " has ended (" + how + ")");
}

// deviced_ and the folder stay as they are; only backboardd and SpringBoard, with the applications
// that end with it, go and come back.
void SimDevice::reboot() {
  stopSystem();
  // Let the names of the ended processes go before the new ones register.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  bootSystem();
}

} // namespace bm::sim
