// The simulated device as a process of it sees it: its root folder, where the platform's absolute
// paths lie, and its profile.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bm::platform {

// The environment variable through which a device hands its root folder to its processes.
inline constexpr const char *kDeviceRootVariable = "BM_DEVICE_ROOT";
// The device profile: what kind of device this is ("CoreFoundationVersionNumber", a number) and
// how long an application's background task may last ("BackgroundTime", seconds).
inline constexpr const char *kDeviceProfilePath =
    "/System/Library/CoreServices/DeviceProfile.plist";

// The environment entry ("BM_DEVICE_ROOT=ROOT") that hands the device folder root to a process.
inline std::string deviceRootEntry(const std::string &root) {
  return std::string(kDeviceRootVariable) + "=" + root;
}

// The device's root folder; empty (the host's own root) until set.
const std::string &deviceRoot();
void setDeviceRoot(std::string root);

// Where a device path such as "/var/mobile/Library/Preferences/x.plist" lies on this machine.
// The one place where the platform's absolute paths are mapped.
std::string devicePath(std::string_view path);

// Where deviced's socket lies in the device folder root: there once deviced serves the folder.
std::string devicedSocketPath(const std::string &root);

struct DeviceProfile {
  double coreFoundationVersion = 0;
  double backgroundTime = 600; // when the profile does not say
};

// The device's profile; nothing when the file is missing or lacks a version.
std::optional<DeviceProfile> readDeviceProfile();

// An application installed as NAME.app, as its Info file (Resources/Info-gnustep.plist) says.
struct InstalledApplication {
  std::string bundleIdentifier;
  std::string displayName; // CFBundleDisplayName, else CFBundleExecutable
  std::string executable;  // on this machine
};

// The applications of a folder on this machine (the device's /Applications unless given), by
// display name; folders without a bundle identifier and an executable are left out.
std::vector<InstalledApplication> installedApplications(const std::string &folder = {});

} // namespace bm::platform
