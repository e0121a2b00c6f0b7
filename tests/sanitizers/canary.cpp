// Faults planted where the sanitized passes must see them, built only in the sanitized folders:
// a sanitizer pass that does not report each of them cannot be trusted to report ours.
//
//   canary leak      memory dropped in a method that the main run loop calls (a delayed
//                    perform), so that GNUstep's frames stand between main and the leak
//   canary race      two threads of ours writing one counter in blocks that Foundation calls
//                    (enumerateObjectsUsingBlock:)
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

long counter = 0; // written by both threads without a lock

extern "C" __attribute__((noinline)) void canaryRace() { counter = counter + 1; }

int race() {
  std::atomic<int> ready{0};
  auto work = [&] {
    ThreadRegistration registration;
    AutoreleasePool pool;
    ++ready;
    while (ready < 2) {
    }
    id items = send<id>("NSArray"_cls, "arrayWithObject:"_sel, nsstring("x"));
    for (int i = 0; i < 1000; ++i)
      send(items, "enumerateObjectsUsingBlock:"_sel, ^(id, NSUInteger, BOOL *) {
        canaryRace();
      });
  };
  std::thread first(work), second(work);
  first.join();
  second.join();
  std::printf("counter %ld\n", counter);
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
  if (argc == 2 && mode == "overflow")
    return overflow();
  if (argc == 2 && mode == "ended")
    return ended();
  std::fprintf(stderr, "usage: canary leak|race|overflow|ended\n");
  return 2;
}
