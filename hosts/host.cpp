#include "host.h"

#include "bm/device_folder.h"
#include "bm/injection.h"
#include "bm/process.h"
#include "bm/timeline.h"
#include "objc/bridge.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <sys/prctl.h>
#include <unistd.h>

// GNUstep's hook for NSLog's output.
extern "C" void (*_NSLog_printf_handler)(id message);

namespace bm::hosts {

namespace {

std::string processName;

// NSLog: onto the device's timeline, where the device's console is; to standard error only when
// the timeline does not take it.
void logLine(id message) {
  const std::string line = objc::utf8(message);
  // The text after GNUstep's "date time process[pid:thread] " prefix.
  std::string text = line;
  if (const size_t bracket = text.find("] "); bracket != std::string::npos)
    text = text.substr(bracket + 2);
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  if (platform::reportEvent("log", {{"process", processName}, {"text", text}}))
    return;
  std::fputs(line.c_str(), stderr);
  if (line.empty() || line.back() != '\n')
    std::fputc('\n', stderr);
}

} // namespace

Started startHost(int argc, char **argv, char **envp, void (*registerClasses)()) {
  // A device's process ends with the one that started it, from its start on: one that SpringBoard
  // was launching as the device ended goes with it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1)
    std::exit(0);
  Started started;
  try {
    started.bundleIdentifier = platform::startDeviceProcess(argc, argv, envp);
  } catch (const std::runtime_error &error) {
    // Its device's folder gone, the device ended as it started: there is no one to tell.
    const char *root = std::getenv(platform::kDeviceRootVariable);
    if (!root || !*root || std::filesystem::exists(root))
      std::fprintf(stderr, "%s: cannot start: %s\n", argc > 0 ? argv[0] : "host", error.what());
    std::exit(70);
  }
  processName = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "host";
  _NSLog_printf_handler = logLine;
  if (registerClasses) {
    objc::AutoreleasePool pool;
    registerClasses();
  }
  started.injected = platform::loadInjectedLibraries(started.bundleIdentifier);
  return started;
}

} // namespace bm::hosts
