// A host process started on a device folder, as the device starts its processes.
#include "bm/device.h"
#include "bm/injection.h"
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using bm::test::Process;

// A device folder made from the staged one, with a profile in the platform's binary form.
class DeviceFolder {
public:
  explicit DeviceFolder(const char *version) {
    fs::copy(BM_DEVICE_STAGE, root_.path(), fs::copy_options::recursive);
    if (!version)
      return;
    const std::string xml = root_ / "profile.xml";
    bm::test::writeFile(xml, std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist "
                                         "version=\"1.0\"><dict><key>CoreFoundationVersionNumber"
                                         "</key><real>") +
                                 version + "</real></dict></plist>");
    const fs::path profile = path(bm::platform::kDeviceProfilePath);
    fs::create_directories(profile.parent_path());
    Process convert("/usr/bin/plistutil", {"-i", xml, "-o", profile, "-f", "bin"});
    EXPECT_EQ(convert.wait(), 0) << convert.output();
  }
  fs::path path(const std::string &devicePath) const { return root_.path().string() + devicePath; }
  std::string rootVariable() const {
    return std::string(bm::platform::kDeviceRootVariable) + "=" + root_.path().string();
  }

private:
  bm::test::TempDir root_;
};

TEST(DeviceProcess, StartsWithItsBundleVersionAndInjectedLibraries) {
  DeviceFolder device("793.0");
  const fs::path libraries = device.path(bm::platform::kDynamicLibrariesPath);
  fs::create_directories(libraries);
  fs::copy_file(BM_INJECTION_FIXTURE, libraries / "Probed.dylib");
  bm::test::writeFile(libraries / "Probed.plist",
                      "{ Filter = { Bundles = ( \"com.example.probe\" ); }; }");

  Process probe(device.path("/Applications/Probe.app/Probe"), {}, {device.rootVariable()});
  ASSERT_EQ(probe.wait(), 0) << probe.output();
  const std::string output = probe.output();
  EXPECT_NE(output.find("bundle com.example.probe\n"), std::string::npos) << output;
  EXPECT_NE(output.find("CoreFoundation 793.00\n"), std::string::npos) << output;
  EXPECT_NE(output.find("injected /Library/MobileSubstrate/DynamicLibraries/Probed.dylib\n"),
            std::string::npos)
      << output;
}

TEST(DeviceProcess, RefusesToStartWithoutADeviceProfile) {
  DeviceFolder device(nullptr);
  Process probe(device.path("/Applications/Probe.app/Probe"), {}, {device.rootVariable()});
  EXPECT_EQ(probe.wait(), 70);
  EXPECT_NE(probe.output().find("no device profile"), std::string::npos) << probe.output();

  Process rootless(device.path("/Applications/Probe.app/Probe"), {});
  EXPECT_EQ(rootless.wait(), 70);
  EXPECT_NE(rootless.output().find("BM_DEVICE_ROOT"), std::string::npos) << rootless.output();
}

} // namespace
