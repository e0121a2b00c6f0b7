// The main of every test program that runs on the platform's stand-ins.
//
// It takes part in a device clock, as bmsim does: the devices its tests boot run on it, and its
// own waits for them are device time. BM_TEST_CLOCK=wall keeps the machine's own clock instead.
#include "bm/clock.h"
#include "bm/process.h"
#include "objc/bridge.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

int main(int argc, char **argv, char **envp) {
  const char *clock = std::getenv("BM_TEST_CLOCK");
  bm::clock::start(bm::clock::parseMode(clock ? clock : "").value_or(bm::clock::Mode::Device));
  bm::platform::startPlatformProcess(argc, argv, envp);
  bm::objc::AutoreleasePool pool;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
