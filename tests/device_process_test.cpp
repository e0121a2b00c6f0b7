// A host process started on a device folder, as the device starts its processes.
#include "bm/device.h"
#include "bm/injection.h"
#include "device_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using bm::test::DeviceFolder;
using bm::test::Process;

TEST(DeviceProcess, StartsWithItsBundleVersionAndInjectedLibraries) {
  DeviceFolder device("793.0");
  const fs::path libraries = device.path(bm::platform::kDynamicLibrariesPath);
  fs::create_directories(libraries);
  fs::copy_file(BM_INJECTION_FIXTURE, libraries / "Probed.dylib");
  // The filter shares the library's file stem, Probed, and names the bundle identifier that the
  // probe is expected to print below.
  bm::test::writeFile(libraries / "Probed.plist",
                      "{ Filter = { Bundles = ( \"com.example.probe\" ); }; }");

  Process probe(device.path("/Applications/Probe.app/Probe"), {}, {device.rootVariable()});
  ASSERT_EQ(probe.wait(), 0) << probe.output();
  const std::string output = probe.output();
  EXPECT_NE(output.find("bundle com.example.probe\n"), std::string::npos) << output;
  // The version given as "793.0" is expected back with two decimals, so the match is on the
  // printed text.
  EXPECT_NE(output.find("CoreFoundation 793.00\n"), std::string::npos) << output;
  // The expected path is the one inside the device, without the host folder under which the
  // library was copied.
  EXPECT_NE(output.find("injected /Library/MobileSubstrate/DynamicLibraries/Probed.dylib\n"),
            std::string::npos)
      << output;
}

TEST(DeviceProcess, RefusesToStartWithoutADeviceProfile) {
  DeviceFolder device(nullptr);
  Process probe(device.path("/Applications/Probe.app/Probe"), {}, {device.rootVariable()});
  // Both refusals exit with 70, so only the message tells them apart.
  EXPECT_EQ(probe.wait(), 70);
  EXPECT_NE(probe.output().find("no device profile"), std::string::npos) << probe.output();

  // The same folder without the root variable: the profile is still absent, yet the message must
  // name the variable.
  Process rootless(device.path("/Applications/Probe.app/Probe"), {});
  EXPECT_EQ(rootless.wait(), 70);
  EXPECT_NE(rootless.output().find("BM_DEVICE_ROOT"), std::string::npos) << rootless.output();
}

} // namespace
