#include "bm/process.h"

#include "bm/device.h"
#include "bm/foundation.h"
#include "bm/preferences.h"
#include "objc/bridge.h"
#include "uikit.h"

#include <CoreFoundation/CoreFoundation.h>

#include <cstdlib>

using namespace bm::objc;

namespace bm::platform {

void startTestProcess(int argc, char **argv, char **envp) {
  startMainThread(argc, argv, envp);
  installFoundationBehaviour();
  registerPasteboard();
  registerApplicationClasses();
  registerPreferencesClasses();
}

std::string startDeviceProcess(int argc, char **argv, char **envp) {
  startTestProcess(argc, argv, envp);
  const char *root = std::getenv(kDeviceRootVariable);
  if (!root || !*root)
    throw std::runtime_error(std::string(kDeviceRootVariable) + " names no device root folder");
  setDeviceRoot(root);
  std::optional<DeviceProfile> profile = readDeviceProfile();
  if (!profile)
    throw std::runtime_error("no device profile with a CoreFoundationVersionNumber at " +
                             devicePath(kDeviceProfilePath));
  kCFCoreFoundationVersionNumber = profile->coreFoundationVersion;

  AutoreleasePool pool;
  id bundle = send<id>(objc_getClass("NSBundle"), selector<"mainBundle">());
  return utf8(send<id>(bundle, selector<"bundleIdentifier">()));
}

} // namespace bm::platform
