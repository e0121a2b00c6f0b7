/*
 * Holds the root folder of the device and finds things beneath it: the socket path, the profile
 * and the installed applications. Path mapping starts from the stored root, so setDeviceRoot() has
 * to come before the lookups that depend on it.
 */
#include "bm/device_folder.h"

#include "bm/foundation.h"
#include "bm/wire/protocol.h"
#include "objc/bridge.h"

#include <algorithm>
#include <filesystem>

using namespace bm::objc;

namespace bm::platform {
namespace {
std::string &rootFolder() {
  static std::string *const root = new std::string();
  return *root;
}
} // namespace

const std::string &deviceRoot() { return rootFolder(); }

void setDeviceRoot(std::string root) {
  while (root.size() > 1 && root.back() == '/')
    root.pop_back();
  rootFolder() = root == "/" ? std::string() : std::move(root);
}

std::string devicedSocketPath(const std::string &root) {
  return (std::filesystem::path(root) / wire::kSocketName).string();
}

// With the root "/r", both "a" and "/a" become "/r/a", and an empty path becomes "/r/".
std::string devicePath(std::string_view path) {
  std::string mapped = rootFolder();
  if (path.empty() || path.front() != '/')
    mapped += '/';
  mapped += path;
  return mapped;
}

std::optional<DeviceProfile> readDeviceProfile() {
  AutoreleasePool pool;
  id profile = readPropertyList(devicePath(kDeviceProfilePath));
  if (!isKindOf(profile, objc_getClass("NSDictionary")))
    return std::nullopt;
  id version =
      send<id>(profile, selector<"objectForKey:">(), nsstring("CoreFoundationVersionNumber"));
  // A profile without a numeric version is refused as a whole, while a missing BackgroundTime just
  // leaves that field as it was initialized.
  if (!isKindOf(version, objc_getClass("NSNumber")))
    return std::nullopt;
  DeviceProfile found{send<double>(version, selector<"doubleValue">())};
  id backgroundTime = send<id>(profile, selector<"objectForKey:">(), nsstring("BackgroundTime"));
  if (isKindOf(backgroundTime, objc_getClass("NSNumber")))
    found.backgroundTime = send<double>(backgroundTime, selector<"doubleValue">());
  return found;
}

std::vector<InstalledApplication> installedApplications(const std::string &folder) {
  AutoreleasePool pool;
  std::vector<InstalledApplication> found;
  std::error_code error;
  // With the error code given, a folder that cannot be opened yields an empty list instead of an
  // exception.
  for (const auto &entry : std::filesystem::directory_iterator(
           folder.empty() ? devicePath("/Applications") : folder, error)) {
    if (entry.path().extension() != ".app")
      continue;
    id info = readPropertyList(entry.path() / "Resources" / "Info-gnustep.plist");
    auto text = [info](const char *key) {
      id value = send<id>(info, selector<"objectForKey:">(), nsstring(key));
      return isKindOf(value, objc_getClass("NSString")) ? utf8(value) : std::string();
    };
    InstalledApplication app{text("CFBundleIdentifier"), text("CFBundleDisplayName"),
                             text("CFBundleExecutable")};
    if (app.bundleIdentifier.empty() || app.executable.empty())
      continue;
    // The fallback must come before the executable becomes a full path: "Foo" in Foo.app is shown
    // as "Foo" and then stored as ".../Foo.app/Foo".
    if (app.displayName.empty())
      app.displayName = app.executable;
    app.executable = (entry.path() / app.executable).string();
    found.push_back(std::move(app));
  }
  // Directory order is unspecified, hence the sort. It compares bytes, so "Zoo" comes before
  // "apple".
  std::sort(found.begin(), found.end(),
            [](const auto &a, const auto &b) { return a.displayName < b.displayName; });
  return found;
}

} // namespace bm::platform
