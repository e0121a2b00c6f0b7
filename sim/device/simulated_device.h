// A simulated device that bmsim boots: a device folder made from the staged one, deviced, and
// the system's processes (backboardd from iOS 6, SpringBoard). Every process it starts is
// stopped when the device is, and the applications end with SpringBoard.
#pragma once

#include "device_folder_copy.h"
#include "scenario.h"

#include "bm/process.h"

#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bm::sim {

// Starts a program of the device whose root is root: its environment is this process's, less the
// device's own variables, plus the root. Throws when it cannot start.
pid_t spawn(const std::vector<std::string> &arguments, const std::string &root,
            const std::vector<std::string> &variables = {});
// The environment Hostile starts with for its words: when they name an app with as=, the entry
// that tells the kernel whose compromised process Hostile plays.
std::vector<std::string> hostileVariables(const std::vector<std::string> &words);

// deviced serving the device folder root, ready: its socket is there. What it writes goes to the
// file output when one is named. Throws when it cannot start, or ends or is not ready within 5 s.
platform::ChildProcess startDeviced(const std::filesystem::path &root,
                                    const std::string &output = {});

// The installed applications of the staged device.
InstalledApps stagedApps();

class SimDevice {
public:
  // Makes the folder (removed when the device goes, unless keep) and boots the device; prepare,
  // when given, is called with the folder's root before any process of the device starts.
  SimDevice(const DeviceOptions &options, bool keep,
            const std::function<void(const std::filesystem::path &)> &prepare = {});
  SimDevice(const SimDevice &) = delete;
  SimDevice &operator=(const SimDevice &) = delete;
  ~SimDevice();

  const std::filesystem::path &root() const { return folder_.root(); }
  const DeviceOptions &options() const { return options_; }

  // A command to SpringBoard, as a person's action ("launch ID", "home", "lock", ...), or for an
  // application's code ("assertion ID IDENTIFIER").
  void control(const std::string &command);
  // A command to the Settings application, which is launched first when it does not run:
  // "open [PANE]", "set KEY VALUE", "overscroll POINTS".
  void settings(const std::string &command);
  // backboardd or SpringBoard exits and is started again.
  void restart(const std::string &process);
  // Every process of the device exits, and the device boots again with its files.
  void reboot();
  // Hostile, a sandboxed app of the device, sends the message that words describe
  // (hosts/hostile/plan.h) and reports it on the timeline. It is waited for, a bounded time, and
  // stopped in every case; throws when it did not finish or could not make its message.
  void sendHostile(const std::vector<std::string> &words);
  // Throws when a process of the system (deviced, backboardd, SpringBoard) has ended.
  void checkSystem();

private:
  void bootSystem();
  void stopSystem();
  platform::ChildProcess start(const std::string &devicePath, const char *service);

  DeviceOptions options_;
  DeviceFolder folder_; // goes last, once every process of the device has
  platform::ChildProcess deviced_;
  platform::ChildProcess backboardd_;
  platform::ChildProcess springBoard_;
};

// Set once SIGINT or SIGTERM has arrived; long waits end early and the run stops.
bool interrupted();
void watchInterruptions();

} // namespace bm::sim
