// The main of the settings bundle's tests: the program runs as the Settings application of a
// device (see in_device), with the bundles of PreferenceLoader's entries loaded.
#include "bm/preferences.h"
#include "host.h"
#include "objc/bridge.h"

#include <gtest/gtest.h>

int main(int argc, char **argv, char **envp) {
  bm::hosts::startHost(argc, argv, envp);
  for (const bm::platform::PreferenceEntry &entry : bm::platform::preferenceEntries())
    if (!bm::platform::loadPreferenceBundle(entry)) {
      std::fprintf(stderr, "cannot load %s\n", entry.bundlePath.c_str());
      return 1;
    }
  bm::objc::AutoreleasePool pool;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
