#include "bm/process.h"

#include "bm/device_folder.h"
#include "bm/foundation.h"
#include "bm/preferences.h"
#include "objc/bridge.h"
#include "uikit.h"

#include <CoreFoundation/CoreFoundation.h>

#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <unistd.h>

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

pid_t spawnProcess(const std::vector<std::string> &arguments,
                   const std::vector<std::string> &variables, const char *replacedPrefix) {
  std::vector<std::string> environment = variables;
  for (char **entry = environ; *entry; ++entry)
    if (std::strncmp(*entry, replacedPrefix, std::strlen(replacedPrefix)) != 0)
      environment.push_back(*entry);
  std::vector<std::string> words = arguments;
  std::vector<char *> argv, envp;
  for (std::string &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  for (std::string &entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (argv.size() < 2 ||
      posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
    return 0;
  return pid;
}

} // namespace bm::platform
