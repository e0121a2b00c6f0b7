#include <dispatch/dispatch.h>

#include "objc/bridge.h"

#include <Block.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

// Waits up to a few seconds for a condition that other threads bring about.
template <class F> bool eventually(F condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(Dispatch, LongBlocksRunAtTheSameTime) {
  // Each block stays until all ten are running: only a pool that grows lets them finish.
  constexpr int kBlocks = 10;
  static std::atomic<int> running{0}, finished{0}, sawFoundation{0};
  dispatch_queue_t queue = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
  ASSERT_NE(queue, nullptr);
  for (int i = 0; i < kBlocks; ++i)
    dispatch_async(queue, ^{
      running++;
      bool allRunning = eventually([] { return running.load() == kBlocks; });
      id text = nsstring("worker");
      if (allRunning && utf8(text) == "worker" && !send<BOOL>("NSThread"_cls, "isMainThread"_sel))
        sawFoundation++;
      finished++;
    });
  ASSERT_TRUE(eventually([] { return finished.load() == kBlocks; }));
  EXPECT_EQ(sawFoundation.load(), kBlocks);
}

TEST(Dispatch, FunctionsRunWithTheirContext) {
  static std::atomic<int> sum{0};
  for (int i = 1; i <= 4; ++i)
    dispatch_async_f(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_BACKGROUND, 0),
                     reinterpret_cast<void *>(static_cast<intptr_t>(i)), [](void *context) {
                       sum += static_cast<int>(reinterpret_cast<intptr_t>(context));
                     });
  EXPECT_TRUE(eventually([] { return sum.load() == 10; }));
  EXPECT_EQ(dispatch_get_global_queue(7, 0), nullptr);
  EXPECT_EQ(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 1), nullptr);
}

// Counts the releases of its objects, each once the release itself is over, so that a thread that
// sees the count also sees what the release did to the object.
std::atomic<int> releasesDone{0};
void countedRelease(id self, SEL sel) {
  sendSuper<void>(self, objc_getClass("BMCountedRelease"), sel);
  ++releasesDone;
}

TEST(Dispatch, WorkItemsDrainTheirOwnAutoreleasePool) {
  Class counted = ClassBuilder("BMCountedRelease", "NSObject"_cls)
                      .method("release", "v@:", countedRelease)
                      .registerClass();
  ASSERT_NE(counted, nullptr);
  id object = send<id>(send<id>(counted, "alloc"_sel), "init"_sel);
  send<id>(object, "retain"_sel);
  dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), ^{
    send(object, "autorelease"_sel);
  });
  // The work item's pool gives the object back on its worker thread, without this thread's help.
  ASSERT_TRUE(eventually([] { return releasesDone.load() == 1; }));
  EXPECT_EQ(send<NSUInteger>(object, "retainCount"_sel), 1u);
  send(object, "release"_sel);
}

// A block kept beyond the frame that made it: Block_copy moves it, with the values it captured,
// off the stack.
using Handler = int (^)(void);
Handler kept;
__attribute__((noinline)) void keepBlockCapturing(int value) {
  kept = Block_copy(^{
    return value * 2;
  });
}
__attribute__((noinline)) int overwriteTheStack() {
  volatile char bytes[1024];
  for (int i = 0; i < 1024; ++i)
    bytes[i] = static_cast<char>(i);
  return bytes[7];
}

TEST(Dispatch, CopiedBlocksKeepWhatTheyCaptured) {
  keepBlockCapturing(21);
  overwriteTheStack();
  EXPECT_EQ(kept(), 42);
  Block_release(kept);
}

} // namespace
