// What an idle pasteboard watch costs: pasteboard calls and CPU time per second over a period
// (60 s unless given in seconds), beside the same process only sleeping for the same period.
//
//   build/bin/watch_bench [SECONDS]
#include "table.h"
#include "watch_application.h"

#include "bm/device_folder.h"
#include "bm/files.h"
#include "bm/process.h"
#include "objc/bridge.h"
#include "simulated_device.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <thread>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

// Atomic, so calls made on other threads while main sleeps are counted without a race.
std::atomic<long> pasteboardCalls{0};
// The implementation that main replaced; countedChangeCount passes each call on to it.
IMP platformChangeCount;

NSInteger countedChangeCount(id self, SEL _cmd) {
  ++pasteboardCalls;
  return callIMP<NSInteger>(platformChangeCount, self, _cmd);
}

// Does nothing: the watch needs a target for URLs, but opening one is no part of the measurement.
void openURL(id, SEL, id) {}

// User and system time of all this process's threads. RUSAGE_SELF leaves out child processes, so
// deviced's own work is not counted.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Cost {
  double callsPerSecond;
  // Milliseconds of CPU time per second of waiting: 10 is one percent of one core.
  double cpuMillisPerSecond;
};

// Reads both counters before and after a sleep and divides the differences by the period asked
// for: 30 calls and 0.12 s of CPU time over 60 s give 0.5 calls/s and 2 ms/s. seconds must not be
// 0.
Cost measure(double seconds) {
  const long calls = pasteboardCalls;
  const double cpu = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return {(pasteboardCalls - calls) / seconds, (cpuSeconds() - cpu) * 1000 / seconds};
}

} // namespace

int main(int argc, char **argv, char **envp) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  bm::platform::startPlatformProcess(argc, argv, envp);
  AutoreleasePool pool;
  // atof answers 0 for text that is no number, so such an argument ends here too, before there is
  // a folder or a child process to clean up.
  if (seconds <= 0)
    return 1;
  const std::string folder = bm::platform::makeTempFolder("bmbench");
  bm::platform::ChildProcess deviced = bm::sim::startDeviced(folder);
  bm::platform::setDeviceRoot(folder);

  // Stays 1 unless both periods were measured and their rows printed.
  int status = 1;
  // RTLD_NOW resolves the library's functions at load, so a missing one fails here and no binding
  // work falls into the measured period.
  void *library = dlopen(BM_TWEAK, RTLD_NOW | RTLD_GLOBAL);
  auto start = library ? reinterpret_cast<void (*)(id, id)>(dlsym(library, "startPasteboardWatch"))
                       : nullptr;
  auto stop =
      library ? reinterpret_cast<void (*)(id)>(dlsym(library, "stopPasteboardWatch")) : nullptr;
  if (start && stop) {
    // Replaced before the first measurement, so both periods run with the same counter in place.
    Method changeCount = class_getInstanceMethod("UIPasteboard"_cls, "changeCount"_sel);
    platformChangeCount =
        method_setImplementation(changeCount, reinterpret_cast<IMP>(countedChangeCount));
    id app = bm::bench::newWatchApplication(openURL);

    std::printf("over %.0f s             pasteboard calls/s   CPU ms/s\n", seconds);
    // The baseline must be taken before start, while no watch is running.
    const Cost idle = measure(seconds);
    std::printf("  sleeping only        %18.2f %10.3f\n", idle.callsPerSecond,
                idle.cpuMillisPerSecond);
    // The one object serves as both the application and the target for URLs.
    start(app, app);
    const Cost watching = measure(seconds);
    // Stopped before any printing; the watch's period is already over, so output costs are not in
    // its figures.
    stop(app);
    std::printf("  idle watch           %18.2f %10.3f\n", watching.callsPerSecond,
                watching.cpuMillisPerSecond);
    std::printf("  the watch's own cost %18.2f %10.3f\n",
                watching.callsPerSecond - idle.callsPerSecond,
                watching.cpuMillisPerSecond - idle.cpuMillisPerSecond);
    // The ratio column carries the difference from the baseline here; with no goal set, goal and
    // verdict are "-".
    bm::bench::row(
        "idle pasteboard watch: CPU time", bm::bench::amount(watching.cpuMillisPerSecond, "ms/s"),
        bm::bench::amount(idle.cpuMillisPerSecond, "ms/s") + " sleeping only",
        "+" + bm::bench::amount(watching.cpuMillisPerSecond - idle.cpuMillisPerSecond, "ms/s"), "-",
        "-");
    bm::bench::row("idle pasteboard watch: pasteboard calls",
                   bm::bench::amount(watching.callsPerSecond, "/s"),
                   bm::bench::amount(idle.callsPerSecond, "/s") + " sleeping only", "-", "-", "-");
    std::fflush(stdout);
    status = 0;
  } else {
    std::fprintf(stderr, "watch_bench: cannot load %s\n", BM_TWEAK);
  }
  // The child process ends before its folder is deleted, so it is not left working on removed
  // files.
  deviced.stop();
  std::filesystem::remove_all(folder);
  return status;
}
