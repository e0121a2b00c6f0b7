// The main of the library's tests: the program runs as an app of a device (see in_device), starts
// as that host starts, with the host's classes, and the library loads as the injection platform
// loads it. In a process the platform does not admit, the library is loaded anyway, as a process
// that loads it to no effect.
//
//   --classes=all      backboardd's, SpringBoard's, Safari's and Chrome's classes (the default)
//   --classes=older-browsers  the same with a Safari that has only loadURLInNewWindow:animated:
//                      and a Chrome without mainBVC
//   --classes=none     no host classes
//   --classes=partial  only an SBProcessAssertion that lacks nts_setPreventIdleSleep: and inherits
//                      dealloc
//   --idle             no tests: says "ready", then serves its run loop until it is stopped; in
//                      SpringBoard, Safari and Chrome are installed applications, and the one
//                      whose bundle identifier is the process that started it runs under that
//                      process's pid (--runs=BUNDLE)
#include "backboardd/classes.h"
#include "bm/device_folder.h"
#include "chrome/classes.h"
#include "host.h"
#include "library.h"
#include "safari/classes.h"
#include "springboard/classes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace bm::objc;

namespace {

std::string_view hostClasses = "all";

pid_t partialOwnerPID(id, SEL) { return 0; }
id partialIdentifier(id, SEL) { return nsstring("UIKitBackgroundCompletionTask"); }
BOOL partialIsTimeLimited(id, SEL) { return YES; }

void registerHostClasses() {
  if (hostClasses == "all" || hostClasses == "older-browsers") {
    const bool older = hostClasses == "older-browsers";
    bm::hosts::backboardd::registerClasses();
    bm::hosts::springboard::registerClasses();
    bm::hosts::safari::registerClasses(older ? bm::hosts::safari::Build::TwoArgumentLoad
                                             : bm::hosts::safari::Build::Current);
    bm::hosts::chrome::registerClasses(older ? bm::hosts::chrome::Build::WithoutMainBVC
                                             : bm::hosts::chrome::Build::Current);
    // SpringBoard's application object, as far as the library is concerned.
    ClassBuilder("SpringBoard", objc_getClass("UIApplication")).registerClass();
  } else if (hostClasses == "partial") {
    ClassBuilder("SBProcessAssertion", objc_getClass("NSObject"))
        .method("ownerPID", "i@:", partialOwnerPID)
        .method("identifier", "@@:", partialIdentifier)
        .method("isTimeLimited", "C@:", partialIsTimeLimited)
        .registerClass();
  }
}

// The process as another role of the device, for tests that need one.
int idle(std::string_view running) {
  id controller = send<id>(objc_getClass("SBApplicationController"), selector<"sharedInstance">());
  for (auto [bundle, name] : {std::pair{"com.apple.mobilesafari", "Safari"},
                              std::pair{"com.google.chrome.ios", "Chrome"}}) {
    id application = send<id>(send<id>(objc_getClass("SBApplication"), selector<"alloc">()),
                              selector<"initWithBundleIdentifier:displayName:">(), nsstring(bundle),
                              nsstring(name));
    if (running == bundle)
      send(application, selector<"setPid:">(), getppid());
    send(controller, selector<"addApplication:">(), application);
    send(application, selector<"release">());
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    AutoreleasePool pool;
    send(send<id>(objc_getClass("NSRunLoop"), selector<"currentRunLoop">()),
         selector<"runUntilDate:">(),
         send<id>(objc_getClass("NSDate"), selector<"dateWithTimeIntervalSinceNow:">(), 1.0));
  }
}

// The library stops every exception raised in it and logs "Brightmantle: ... ended with an
// exception" (tweak/guard.h): the host lives on, but what the library was doing was left half
// done. A test during which one was logged fails the program, with the line, even when its own
// checks held, unless the test takes the line as one it expects (bm::test::takeCaughtExceptions).
// NSLog runs on any thread; the lines are kept under their lock.
extern "C" void (*_NSLog_printf_handler)(id message);
void (*hostLog)(id message);
std::mutex caughtLock;
std::vector<std::string> caught; // guarded by caughtLock

void logLine(id message) {
  const std::string line = utf8(message);
  if (line.find("Brightmantle: ") != std::string::npos &&
      line.find(" ended with an exception") != std::string::npos) {
    std::lock_guard guard(caughtLock);
    caught.push_back(line);
  }
  hostLog(message);
}

} // namespace

namespace bm::test {

std::vector<std::string> takeCaughtExceptions() {
  std::lock_guard guard(caughtLock);
  return std::exchange(caught, {});
}

} // namespace bm::test

namespace {

class CaughtExceptions : public testing::EmptyTestEventListener {
public:
  bool any = false;

private:
  void OnTestEnd(const testing::TestInfo &test) override {
    std::lock_guard guard(caughtLock);
    for (const std::string &line : caught)
      std::fprintf(stderr, "%s.%s: the library caught an exception: %s\n", test.test_suite_name(),
                   test.name(), line.c_str());
    any = any || !caught.empty();
    caught.clear();
  }
};

} // namespace

int main(int argc, char **argv, char **envp) {
  bool idling = false;
  std::string_view running;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--classes=", 10) == 0)
      hostClasses = argv[i] + 10;
    if (std::strncmp(argv[i], "--runs=", 7) == 0)
      running = argv[i] + 7;
    idling = idling || std::strcmp(argv[i], "--idle") == 0;
  }
  bm::hosts::startHost(argc, argv, envp, registerHostClasses);
  const std::string library = bm::platform::devicePath(bm::kLibraryPath);
  if (!dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD) &&
      !dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
    std::fprintf(stderr, "cannot load %s: %s\n", library.c_str(), dlerror());
    return 1;
  }
  if (idling)
    return idle(running);
  AutoreleasePool pool;
  testing::InitGoogleTest(&argc, argv);
  hostLog = _NSLog_printf_handler;
  _NSLog_printf_handler = logLine;
  auto *exceptions = new CaughtExceptions; // the listeners' list owns it
  testing::UnitTest::GetInstance()->listeners().Append(exceptions);
  const int status = RUN_ALL_TESTS();
  if (exceptions->any && status == 0)
    return 1;
  if (testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    std::fprintf(stderr, "no test matches the filter\n");
    return 1;
  }
  return status;
}
