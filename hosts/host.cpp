#include "host.h"

#include "bm/injection.h"
#include "bm/process.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace bm::hosts {

Started startHost(int argc, char **argv, char **envp, void (*registerClasses)()) {
  Started started;
  try {
    started.bundleIdentifier = platform::startDeviceProcess(argc, argv, envp);
  } catch (const std::runtime_error &error) {
    std::fprintf(stderr, "%s: cannot start: %s\n", argc > 0 ? argv[0] : "host", error.what());
    std::exit(70);
  }
  if (registerClasses)
    registerClasses();
  started.injected = platform::loadInjectedLibraries(started.bundleIdentifier);
  return started;
}

} // namespace bm::hosts
