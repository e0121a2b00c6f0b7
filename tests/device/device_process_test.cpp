// A host process started on a device folder, as the device starts its processes.
#include "bm/device_folder.h"
#include "bm/injection.h"
#include "bm/process.h"
#include "device_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bm::sim::DeviceFolder;
using bm::test::Process;

TEST(DeviceProcess, StartsWithItsBundleVersionAndInjectedLibraries) {
  DeviceFolder device;
  device.writeProfile(793.0);
  const fs::path libraries = device.path(bm::platform::kDynamicLibrariesPath);
  fs::create_directories(libraries);
  fs::copy_file(BM_INJECTION_FIXTURE, libraries / "Probed.dylib");
  bm::test::writeFile(libraries / "Probed.plist",
                      "{ Filter = { Bundles = ( \"com.example.probe\" ); }; }");

  Process probe(device.path("/Applications/Probe.app/Probe"), {}, {device.rootEntry()});
  ASSERT_EQ(probe.wait(), 0) << probe.output();
  const std::string output = probe.output();
  EXPECT_NE(output.find("bundle com.example.probe\n"), std::string::npos) << output;
  EXPECT_NE(output.find("CoreFoundation 793.00\n"), std::string::npos) << output;
  EXPECT_NE(output.find("injected /Library/MobileSubstrate/DynamicLibraries/Probed.dylib\n"),
            std::string::npos)
      << output;
}

TEST(DeviceProcess, RefusesToStartWithoutADeviceProfile) {
  DeviceFolder device; // without a profile
  Process probe(device.path("/Applications/Probe.app/Probe"), {}, {device.rootEntry()});
  EXPECT_EQ(probe.wait(), 70);
  EXPECT_NE(probe.output().find("no device profile"), std::string::npos) << probe.output();

  Process rootless(device.path("/Applications/Probe.app/Probe"), {});
  EXPECT_EQ(rootless.wait(), 70);
  EXPECT_NE(rootless.output().find("BM_DEVICE_ROOT"), std::string::npos) << rootless.output();
}

// The processes running the executable at path.
std::vector<int> running(const fs::path &path) {
  std::vector<int> found;
  for (const bm::platform::ProcessInfo &process : bm::platform::listProcesses())
    if (bm::platform::executableOf(process.pid) == path)
      found.push_back(process.pid);
  return found;
}

// A system process whose starter ended before it set its parent-death signal does not stay on
// for ever: it sees that it was handed to init and ends.
TEST(DeviceProcess, ASystemProcessWhoseStarterHasEndedEnds) {
  DeviceFolder device;
  device.writeProfile(847.20);
  bm::test::Deviced deviced(device.root());
  for (const char *host : {"/System/Library/CoreServices/backboardd.app/backboardd",
                           "/System/Library/CoreServices/SpringBoard.app/SpringBoard"}) {
    const fs::path executable = fs::canonical(device.path(host));
    // The shell ends at once; its child waits until it has been handed to init, then starts
    // the host.
    Process starter("/bin/sh", {"-c", "(sleep 0.3; exec \"$0\") >/dev/null 2>&1 &", executable},
                    {device.rootEntry()});
    EXPECT_EQ(starter.wait(), 0);
    std::vector<int> left;
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      left = running(executable);
      if (i > 20 && left.empty())
        break;
    }
    EXPECT_TRUE(left.empty()) << host << " stayed on without its starter";
    for (int pid : left)
      ::kill(pid, SIGKILL);
  }
}

// A variable a process is started with replaces the inherited one of its name, so that the child
// sees the one value (a program that reads its environment into a dictionary keeps the last); the
// others are inherited as they are.
TEST(ChildProcess, AVariableGivenReplacesTheInheritedOne) {
  ASSERT_NE(std::getenv("PATH"), nullptr);
  std::vector<std::string> inherited;
  for (char **entry = environ; *entry; ++entry)
    if (std::strncmp(*entry, "PATH=", 5) != 0 && std::strncmp(*entry, "BM_", 3) != 0)
      inherited.push_back(*entry);
  bm::test::TempDir folder;
  const std::string output = folder / "environment";
  bm::platform::ChildProcess child(
      bm::platform::spawnProcess({"/usr/bin/env", "-0"}, {"PATH=/given"}, "BM_", output));
  ASSERT_EQ(child.wait(10), 0);
  std::vector<std::string> paths, seen;
  std::ifstream entries(output);
  for (std::string entry; std::getline(entries, entry, '\0');)
    (entry.rfind("PATH=", 0) == 0 ? paths : seen).push_back(entry);
  EXPECT_EQ(paths, std::vector<std::string>{"PATH=/given"});
  std::sort(seen.begin(), seen.end());
  std::sort(inherited.begin(), inherited.end());
  EXPECT_TRUE(std::includes(seen.begin(), seen.end(), inherited.begin(), inherited.end()));
}

// A child process is reaped by the thread that owns it: the one that made it, or the one that moved
// it. Another thread's touch stops the process where the thread checks run.
TEST(ChildProcess, MovedToAThreadIsThatThreads) {
  bm::platform::ChildProcess child(bm::platform::spawnProcess({"/bin/true"}, {}, ""));
  int status = -1;
  std::thread([&] {
    bm::platform::ChildProcess mine;
    mine = std::move(child);
    status = mine.wait(10);
  }).join();
  EXPECT_EQ(status, 0);
}

// The thread checks run in builds without NDEBUG (the sanitized ones).
#ifndef NDEBUG
TEST(ChildProcessDeathTest, ReapedOffItsThreadStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        bm::platform::ChildProcess child(bm::platform::spawnProcess({"/bin/true"}, {}, ""));
        std::thread([&] { child.stop(); }).join();
      },
      "a child process");
}
#endif

} // namespace
