// Probe: a bare application that starts as every host does and reports what it found: its bundle
// identifier, the platform version and the libraries injected into it.
#include "host.h"

#include <CoreFoundation/CoreFoundation.h>

#include <cstdio>

int main(int argc, char **argv, char **envp) {
  bm::hosts::Started started = bm::hosts::startHost(argc, argv, envp);
  std::printf("bundle %s\n", started.bundleIdentifier.c_str());
  std::printf("CoreFoundation %.2f\n", kCFCoreFoundationVersionNumber);
  for (const std::string &library : started.injected)
    std::printf("injected %s\n", library.c_str());
  if (started.injected.empty())
    std::printf("injected nothing\n");
  return 0;
}
