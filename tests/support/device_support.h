// A running deviced for the test process, and the peer program that tests talk to.
#pragma once

#include "device_folder_copy.h"
#include "support.h"

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace bm::test {

// Installs an executable in the device folder root as the app NAME.app with the given bundle
// identifier (none when empty) and answers the installed executable's path.
std::string installApp(const std::filesystem::path &root, const std::string &name,
                       const std::string &bundleIdentifier, const std::string &executable);

// deviced serving a folder until the guard ends; ready when constructed.
class Deviced {
public:
  explicit Deviced(const std::filesystem::path &root);
  const Process &process() const { return *process_; }

private:
  std::unique_ptr<Process> process_;
};

// deviced serving a fresh device folder, started at first use and stopped (killed and reaped)
// when the test program ends. The test process's own device root points at it.
class RunningDevice {
public:
  static RunningDevice &shared();
  const std::filesystem::path &root() const { return root_.path(); }
  // Installs the peer program as an app of the device with the given bundle identifier and
  // answers its executable's path.
  std::string installPeerApp(const std::string &name, const std::string &bundleIdentifier);
  // The environment entry that hands this device to a child process.
  std::string rootVariable() const;
  // What deviced has written so far (its refusals among it).
  std::string devicedOutput() const { return deviced_->process().output(); }

private:
  RunningDevice();
  TempDir root_;
  std::unique_ptr<Deviced> deviced_;
};

// Runs the peer program (as a plain tool unless given an app's executable) on the shared device.
std::unique_ptr<Process> startPeer(const std::vector<std::string> &arguments,
                                   const std::string &executable = BM_MACH_PEER);

// What this process holds in its name space, as deviced keeps it: how many names of each kind
// of right, and the user references of its bootstrap send right.
struct HeldRights {
  size_t send = 0, receive = 0, sendOnce = 0, deadNames = 0;
  uint32_t bootstrapRefs = 0;
  bool operator==(const HeldRights &) const = default;
};
HeldRights heldRights();
std::ostream &operator<<(std::ostream &out, const HeldRights &held);

} // namespace bm::test
