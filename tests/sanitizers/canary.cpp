// Faults planted where the sanitized passes must see them, built only in the sanitized folders:
// a sanitizer pass that does not report each of them cannot be trusted to report ours.
//
//   canary leak      memory dropped in a method that the main run loop calls (a delayed
//                    perform), so that GNUstep's frames stand between main and the leak
//   canary race      two threads of ours writing one counter in blocks that Foundation calls
//                    (enumerateObjectsUsingBlock:), the second after the first without anything
//                    that orders them, so that every run has the race to see
//   canary object    an Objective-C object allocated and lost in a method that the main run loop
//                    calls: GNUstep's allocation stands below our function in the leak's stack
//   canary release   a read of an object of ours on one thread and its last release on another,
//                    unordered: the use after free in the making that shows as a race with free
//   canary order     two locks of ours taken in one order on one thread and in the other order on
//                    a second, each time inside a block that Foundation calls
//   canary overflow  a write past the end of a heap block in a child process whose output goes
//                    nowhere, as a host's does: only the report file shows it
//   canary ended     a child process (as SpringBoard) whose own child (as an application, which
//                    ends with its parent by SIGKILL) drops memory in a run-loop callback; the
//                    child is ended as a device ends its processes (ChildProcess::stop), so the
//                    leak is reported only when SIGTERM goes on to the application and its leak
//                    check runs
#include "bm/process.h"
#include "objc/bridge.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

void *volatile lastLeak = nullptr;

// Called back by the run loop: the block it makes is never freed.
extern "C" __attribute__((noinline)) void canaryLeak(id, SEL) {
  void *block = std::malloc(48);
  std::memset(block, 1, 48);
  lastLeak = block;
  lastLeak = nullptr;
}

// Has the main run loop call leaker (as a delayed perform of a class named className) and runs
// the loop until it has.
void leakUnderTheRunLoop(const char *className, void (*leaker)(id, SEL)) {
  AutoreleasePool pool;
  Class cls = ClassBuilder(className, "NSObject"_cls).method("leak", "v@:", leaker).registerClass();
  id object = send<id>(send<id>(cls, "alloc"_sel), "init"_sel);
  send(object, "performSelector:withObject:afterDelay:"_sel, "leak"_sel, nil, 0.01);
  send(send<id>("NSRunLoop"_cls, "currentRunLoop"_sel), "runUntilDate:"_sel,
       send<id>("NSDate"_cls, "dateWithTimeIntervalSinceNow:"_sel, 0.3));
  send(object, "release"_sel);
}

int leak() {
  leakUnderTheRunLoop("CanaryLeaker", canaryLeak);
  return 0; // LeakSanitizer looks at exit
}

// Runs first and then second, each on a thread of its own inside a block that Foundation calls
// (enumerateObjectsUsingBlock:), second only once first has returned. The threads meet and hand
// over through relaxed atomics, which order nothing for ThreadSanitizer, and neither thread leaves
// the block before second is done: whatever GNUstep or the runtime locks on the way into the block
// was taken before the meeting, and nothing is locked, released or freed between first's part and
// the end of second's, so nothing can order the two, and every run has the same pair to report.
template <class First, class Second> void oneAfterTheOther(First first, Second second) {
  std::atomic<int> arrived{0}, firstDone{0}, secondDone{0};
  auto work = [&](bool isFirst) {
    ThreadRegistration registration;
    AutoreleasePool pool;
    id items = send<id>("NSArray"_cls, "arrayWithObject:"_sel, nsstring("x"));
    send(items, "enumerateObjectsUsingBlock:"_sel, ^(id, NSUInteger, BOOL *) {
      arrived.fetch_add(1, std::memory_order_relaxed);
      while (arrived.load(std::memory_order_relaxed) < 2) {
      }
      if (isFirst) {
        first();
        firstDone.store(1, std::memory_order_relaxed);
        while (secondDone.load(std::memory_order_relaxed) == 0) {
        }
      } else {
        while (firstDone.load(std::memory_order_relaxed) == 0) {
        }
        second();
        secondDone.store(1, std::memory_order_relaxed);
      }
    });
  };
  std::thread one(work, true), two(work, false);
  one.join();
  two.join();
}

long counter = 0; // written by both threads without a lock

extern "C" __attribute__((noinline)) void canaryRace() { counter = counter + 1; }

int race() {
  oneAfterTheOther([] { canaryRace(); }, [] { canaryRace(); });
  std::printf("counter %ld\n", counter);
  return 0;
}

// An object of ours (a class with a counter of its own) allocated and dropped by a method that
// the main run loop calls.
extern "C" __attribute__((noinline)) void canaryObjectLeak(id, SEL) {
  Class cls = objc_getClass("CanaryObject");
  id object = send<id>(send<id>(cls, "alloc"_sel), "init"_sel);
  lastLeak = object;
  lastLeak = nullptr;
}

IvarSlot<long> canaryValue;

Class canaryObjectClass() {
  Class cls = objc_getClass("CanaryObject");
  if (!cls)
    cls = ClassBuilder("CanaryObject", "NSObject"_cls)
              .ivar("value", canaryValue, "q")
              .registerClass();
  return cls;
}

int objectLeak() {
  canaryObjectClass();
  leakUnderTheRunLoop("CanaryObjectLeaker", canaryObjectLeak);
  return 0;
}

extern "C" __attribute__((noinline)) long canaryUse(id object) { return canaryValue.of(object); }

extern "C" __attribute__((noinline)) void canaryLastRelease(id object) {
  send(object, "release"_sel);
}

int release() {
  id object = send<id>(send<id>(canaryObjectClass(), "alloc"_sel), "init"_sel);
  // The first thread reads the object it was given without a reference of its own; the second
  // drops the only one.
  long seen = 0;
  oneAfterTheOther([&] { seen = canaryUse(object); }, [&] { canaryLastRelease(object); });
  std::printf("value %ld\n", seen);
  return 0;
}

std::mutex first, second;

extern "C" __attribute__((noinline)) void canaryLockOrder(std::mutex &outer, std::mutex &inner) {
  std::lock_guard outerLock(outer);
  std::lock_guard innerLock(inner);
}

int order() {
  oneAfterTheOther([] { canaryLockOrder(first, second); }, [] { canaryLockOrder(second, first); });
  return 0;
}

extern "C" __attribute__((noinline)) void canaryOverflow(char *block, size_t size) {
  block[size] = 1; // one past the end
}

int overflow() {
  const pid_t child = ::fork();
  if (child == 0) {
    const int nowhere = ::open("/dev/null", O_WRONLY);
    ::dup2(nowhere, 1);
    ::dup2(nowhere, 2);
    char *block = static_cast<char *>(std::malloc(32));
    canaryOverflow(block, 32);
    std::free(block);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return 0;
}

extern "C" __attribute__((noinline)) void canaryEndedApplication(id, SEL) {
  void *block = std::malloc(48);
  std::memset(block, 2, 48);
  lastLeak = block;
  lastLeak = nullptr;
}

std::string self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// The application: its leak made under the run loop, then told, then it runs until it is ended.
int endedApplication(const std::string &ready) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  bm::platform::endByLeakCheckOnTerminate();
  leakUnderTheRunLoop("CanaryApplication", canaryEndedApplication);
  std::ofstream(ready).put('\n');
  id runLoop = send<id>("NSRunLoop"_cls, "currentRunLoop"_sel);
  for (;;) {
    AutoreleasePool iteration;
    send(runLoop, "runUntilDate:"_sel, send<id>("NSDate"_cls, "distantFuture"_sel));
  }
}

// SpringBoard's part: it starts the application and waits to be ended.
int endedParent(const std::string &ready) {
  bm::platform::endByLeakCheckOnTerminate();
  if (!bm::platform::spawnProcess({self(), "ended-application", ready}, {}, ""))
    return 1;
  for (;;)
    ::pause();
}

int ended() {
  const std::string ready =
      std::filesystem::temp_directory_path() / ("canary-ended-" + std::to_string(::getpid()));
  bm::platform::ChildProcess parent(
      bm::platform::spawnProcess({self(), "ended-parent", ready}, {}, ""));
  for (int i = 0; i < 1000 && !std::filesystem::exists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  parent.stop();
  std::filesystem::remove(ready);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  const std::string mode = argc >= 2 ? argv[1] : "";
  // The parts of "ended", each in a process of its own, given the file the application makes.
  if (argc == 3 && mode == "ended-application")
    return endedApplication(argv[2]);
  if (argc == 3 && mode == "ended-parent")
    return endedParent(argv[2]);
  if (argc == 2 && mode == "leak")
    return leak();
  if (argc == 2 && mode == "race")
    return race();
  if (argc == 2 && mode == "object")
    return objectLeak();
  if (argc == 2 && mode == "release")
    return release();
  if (argc == 2 && mode == "order")
    return order();
  if (argc == 2 && mode == "overflow")
    return overflow();
  if (argc == 2 && mode == "ended")
    return ended();
  std::fprintf(stderr, "usage: canary leak|object|race|release|order|overflow|ended\n");
  return 2;
}
