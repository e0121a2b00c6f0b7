// A running deviced for the test process, and the peer program that tests talk to.
#pragma once

#include "support.h"

#include <memory>
#include <string>
#include <vector>

namespace bm::test {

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
  std::string devicedOutput() const { return deviced_->output(); }

private:
  RunningDevice();
  TempDir root_;
  std::unique_ptr<Process> deviced_;
};

// Runs the peer program (as a plain tool unless given an app's executable) on the shared device.
std::unique_ptr<Process> startPeer(const std::vector<std::string> &arguments,
                                   const std::string &executable = BM_MACH_PEER);

// Waits until the process's output holds text; false after the timeout.
bool waitForOutput(const Process &process, const std::string &text, double seconds = 10);

} // namespace bm::test
