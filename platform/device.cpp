/*
 * Keeps the process's device root folder, maps device paths under it and reads the device's
 * profile through that mapping. The root is a plain string without a lock, so setDeviceRoot() must
 * not run while another thread uses it.
 */
#include "bm/device.h"

#include "bm/foundation.h"
#include "objc/bridge.h"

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
  // A root of "/" is stored as empty, so that devicePath("/a") gives "/a" and not "//a". The loop
  // above has already turned "/r/" into "/r".
  rootFolder() = root == "/" ? std::string() : std::move(root);
}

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
  if (!isKindOf(version, objc_getClass("NSNumber")))
    return std::nullopt;
  DeviceProfile found{send<double>(version, selector<"doubleValue">())};
  id backgroundTime = send<id>(profile, selector<"objectForKey:">(), nsstring("BackgroundTime"));
  if (isKindOf(backgroundTime, objc_getClass("NSNumber")))
    found.backgroundTime = send<double>(backgroundTime, selector<"doubleValue">());
  return found;
}

} // namespace bm::platform
