// The start of a host process, as the platform starts one on the device.
#pragma once

#include <string>
#include <vector>

namespace bm::hosts {

struct Started {
  std::string bundleIdentifier;
  std::vector<std::string> injected; // device paths of the libraries the loader loaded
};

// Starts the process on its device (profile, platform version, bundle identifier), sends its
// NSLog lines to the device's timeline ("log process= text="; to standard error only when the
// timeline refuses them), runs registerClasses, then
// the injection loader, whose libraries' constructors run before the host's own start-up. On
// failure prints why to standard error and exits with status 70.
Started startHost(int argc, char **argv, char **envp, void (*registerClasses)() = nullptr);

} // namespace bm::hosts
