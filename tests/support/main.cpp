// The main of every test program that runs on the platform's stand-ins.
#include "bm/process.h"
#include "objc/bridge.h"

#include <gtest/gtest.h>

int main(int argc, char **argv, char **envp) {
  bm::platform::startPlatformProcess(argc, argv, envp);
  bm::objc::AutoreleasePool pool;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
