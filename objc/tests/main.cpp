/*
 * Runs the tests on Foundation's main thread, inside one autorelease pool.
 */
#include "objc/bridge.h"

#include <gtest/gtest.h>

int main(int argc, char **argv, char **envp) {
  bm::objc::startMainThread(argc, argv, envp);
  bm::objc::AutoreleasePool pool;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
