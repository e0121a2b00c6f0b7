// The library's costs inside backboardd, each beside a baseline measured in the same process:
//
// - a call through a replaced method that passes straight through (isTimeLimited on an
//   assertion the library does not keep), before the library is loaded and after;
// - appSettingEnabled and loadSettings on preferences files of 10 to 10,000 applications, XML and
//   binary, beside a bare NSDictionary read of the same file;
// - a lock and an unlock (allowIdleSleep…/preventIdleSleepForKeptAssertions) with 1 to 1,000 kept
//   assertions, beside the host's own setters called on each directly;
// - the pasteboard watch's pass over a copied text of 1 KB, 100 KB and 1 MB and one with 1,000
//   URLs, beside the work every match needs in any finder of URLs on the same worker: the same
//   pattern's matches, each made an NSURL, asked canOpenURL: and queued for the main thread
//   (the pass over 1,000 URLs in alternating rounds, in the worker's processor time).
//
// It runs as backboardd of a device of its own (scripts/bench starts it):
//   build/bin/in_device --cf 847.2 backboardd com.apple.backboardd build/bin/library_bench
//       [--quick] [--library=PATH]
//
// --library=PATH loads another build of the library instead of the device's, so that two builds
// can be run in turn by the same benchmark program.
#include "backboardd/classes.h"
#include "bm/device_folder.h"
#include "bm/process.h"
#include "bm/system_names.h"
#include "objc/bridge.h"
#include "table.h"
#include "tweak/assertions.h"
#include "tweak/pasteboard_watch.h"
#include "tweak/settings.h"
#include "watch_application.h"

#include <CoreFoundation/CoreFoundation.h>
#include <benchmark/benchmark.h>
#include <dispatch/dispatch.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace bm::objc;
using namespace bm::objc::literals;
using bm::bench::amount;
using bm::bench::row;
using bm::bench::times;
using bm::bench::verdict;

namespace fs = std::filesystem;

namespace {

using bm::kLibraryPath;
using bm::kPreferencesPath;
constexpr pid_t kOwner = 500;

void *library;
template <class T> T *symbol(const char *name) {
  void *found = dlsym(library, name);
  if (!found) {
    std::fprintf(stderr, "library_bench: the library has no %s\n", name);
    std::exit(1);
  }
  return reinterpret_cast<T *>(found);
}

[[noreturn]] void fail(const std::string &why) {
  std::fprintf(stderr, "library_bench: %s\n", why.c_str());
  std::exit(1);
}

id newAssertion(const char *identifier) {
  return send<id>(send<id>("BKProcessAssertion"_cls, "alloc"_sel),
                  "initWithOwnerPID:identifier:"_sel, kOwner, nsstring(identifier));
}

// ---- a replaced method that passes straight through

id plainAssertion;

// One call as the host makes it: inside an autorelease pool.
inline void isTimeLimitedOnce() {
  AutoreleasePool pool;
  BOOL limited = send<BOOL>(plainAssertion, "isTimeLimited"_sel);
  benchmark::DoNotOptimize(limited);
}

void isTimeLimitedCall(benchmark::State &state) {
  for (auto _ : state)
    isTimeLimitedOnce();
}

// The same once the library is loaded (its own function, so that a profile tells them apart).
void isTimeLimitedHooked(benchmark::State &state) { isTimeLimitedCall(state); }

// The least any replacement does before passing through: its first step, which looks up the
// owning process and its name whatever the settings, in a pool of its own (the process comes back
// autoreleased), then the host's own method.
void isTimeLimitedFloor(benchmark::State &state) {
  for (auto _ : state) {
    AutoreleasePool pool;
    {
      AutoreleasePool inner;
      id process = send<id>("BKProcess"_cls, "processForPid:"_sel,
                            send<pid_t>(plainAssertion, "ownerPID"_sel));
      benchmark::DoNotOptimize(send<id>(process, "name"_sel));
    }
    BOOL limited = send<BOOL>(plainAssertion, "isTimeLimited"_sel);
    benchmark::DoNotOptimize(limited);
  }
}

// The same first step once the library is loaded, with the host's own method reached through the
// implementation it had before the load (after the look-up that any send makes), so that the
// library's own share is taken between two figures of the same moment.
IMP hostIsTimeLimited;
inline void isTimeLimitedFloorLoadedOnce(Class cls) {
  AutoreleasePool pool;
  {
    AutoreleasePool inner;
    id process = send<id>("BKProcess"_cls, "processForPid:"_sel,
                          send<pid_t>(plainAssertion, "ownerPID"_sel));
    benchmark::DoNotOptimize(send<id>(process, "name"_sel));
  }
  benchmark::DoNotOptimize(class_getMethodImplementation(cls, "isTimeLimited"_sel));
  BOOL limited = callIMP<BOOL>(hostIsTimeLimited, plainAssertion, "isTimeLimited"_sel);
  benchmark::DoNotOptimize(limited);
}

void isTimeLimitedFloorLoaded(benchmark::State &state) {
  Class cls = object_getClass(plainAssertion);
  for (auto _ : state)
    isTimeLimitedFloorLoadedOnce(cls);
}

// This thread's processor time in nanoseconds: the time it ran, not the time others ran.
double threadNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e9 + now.tv_nsec;
}

// The host's own method as an unhooked send reaches it once the library is loaded: the look-up,
// then the implementation it had before the load, inside the host's pool.
inline void isTimeLimitedUnhookedOnce(Class cls) {
  AutoreleasePool pool;
  benchmark::DoNotOptimize(class_getMethodImplementation(cls, "isTimeLimited"_sel));
  BOOL limited = callIMP<BOOL>(hostIsTimeLimited, plainAssertion, "isTimeLimited"_sel);
  benchmark::DoNotOptimize(limited);
}

// The library's own share of a hooked call and the unhooked call, in nanoseconds per call, from
// rounds of three short runs: hooked calls, the first step's, unhooked calls (the order turned
// each round), each timed in this thread's processor time, so that the three of a round meet the
// same state of the machine and time spent waiting for a processor counts in none. The share is
// the median of the rounds' differences, the unhooked call the median of its runs.
struct Share {
  double own, unhooked;
};
Share ownShareInRounds(int rounds, int calls) {
  Class cls = object_getClass(plainAssertion);
  std::vector<double> differences, unhooked;
  for (int round = 0; round < rounds; ++round) {
    double perCall[3];
    for (int turn = 0; turn < 3; ++turn) {
      const int which = (round + turn) % 3;
      const double start = threadNanoseconds();
      for (int i = 0; i < calls; ++i) {
        if (which == 0)
          isTimeLimitedOnce();
        else if (which == 1)
          isTimeLimitedFloorLoadedOnce(cls);
        else
          isTimeLimitedUnhookedOnce(cls);
      }
      perCall[which] = (threadNanoseconds() - start) / calls;
    }
    differences.push_back(perCall[0] - perCall[1]);
    unhooked.push_back(perCall[2]);
  }
  return {bm::bench::Sample::of(differences).median, bm::bench::Sample::of(unhooked).median};
}

// ---- settings

const long kApps[] = {10, 100, 1000, 10000};
fs::path preferenceFiles;

std::string fileName(long apps, bool xml) {
  return std::to_string(apps) + (xml ? ".xml" : ".binary");
}

// Preferences files of every size in both forms, written by Python's plistlib: every global key,
// and BMEnable- and BMImmediatelyIdleSleepEnable- for each application, every other one on.
void writePreferenceFiles() {
  preferenceFiles = fs::path(bm::platform::devicePath("/tmp/bench-preferences"));
  fs::create_directories(preferenceFiles);
  const std::string program =
      "import os, plistlib, sys\n"
      "for apps in (10, 100, 1000, 10000):\n"
      "    d = {'Enabled': True, 'PreventSleepTime': 600, 'Openable': True,\n"
      "         'OpenTabBackgroundSafari': True, 'OpenTabBackgroundChrome': False,\n"
      "         'Mobilizer': False, 'SafariSurvivor': True, 'AddToReadingList': False,\n"
      "         'Notification': True}\n"
      "    for i in range(apps):\n"
      "        d['BMEnable-com.example.app%d' % i] = i % 2 == 0\n"
      "        d['BMImmediatelyIdleSleepEnable-com.example.app%d' % i] = False\n"
      "    for fmt, ext in ((plistlib.FMT_XML, 'xml'), (plistlib.FMT_BINARY, 'binary')):\n"
      "        with open(os.path.join(sys.argv[1], '%d.%s' % (apps, ext)), 'wb') as f:\n"
      "            plistlib.dump(d, f, fmt=fmt)\n";
  const fs::path script = preferenceFiles / "write.py";
  FILE *file = std::fopen(script.c_str(), "w");
  if (!file)
    fail("cannot write " + script.string());
  std::fputs(program.c_str(), file);
  std::fclose(file);
  const std::string command = "python3 " + script.string() + " " + preferenceFiles.string();
  if (std::system(command.c_str()) != 0)
    fail("python3 could not write the preferences files");
}

void usePreferences(long apps, bool xml) {
  const fs::path target = bm::platform::devicePath(kPreferencesPath);
  fs::create_directories(target.parent_path());
  fs::copy_file(preferenceFiles / fileName(apps, xml), target,
                fs::copy_options::overwrite_existing);
}

// The last application's key: the look-up that the library makes, made by hand.
void bareRead(benchmark::State &state, long apps, bool xml) {
  usePreferences(apps, xml);
  const std::string path = bm::platform::devicePath(kPreferencesPath);
  const std::string key = "BMEnable-com.example.app" + std::to_string(apps - 2);
  for (auto _ : state) {
    AutoreleasePool pool;
    id preferences =
        send<id>("NSDictionary"_cls, "dictionaryWithContentsOfFile:"_sel, nsstring(path));
    BOOL on =
        send<BOOL>(send<id>(preferences, "objectForKey:"_sel, nsstring(key)), "boolValue"_sel);
    if (!on)
      state.SkipWithError("the key is not on");
  }
}

void appSettingEnabledCall(benchmark::State &state, long apps, bool xml) {
  usePreferences(apps, xml);
  auto enabled = symbol<decltype(appSettingEnabled)>("appSettingEnabled");
  const std::string identifier = "com.example.app" + std::to_string(apps - 2);
  for (auto _ : state) {
    AutoreleasePool pool;
    if (!enabled(nsstring("BMEnable-"), nsstring(identifier)))
      state.SkipWithError("the application is not enabled");
  }
}

void loadSettingsCall(benchmark::State &state, long apps, bool xml) {
  usePreferences(apps, xml);
  auto load = symbol<decltype(loadSettings)>("loadSettings");
  for (auto _ : state)
    load();
}

// ---- lock and unlock with kept assertions

const long kKept[] = {1, 10, 100, 1000};
std::vector<id> assertions;

void keepAssertions(long count) {
  CFMutableSetRef kept = *symbol<CFMutableSetRef>("keptAssertions");
  for (id assertion : assertions)
    CFSetRemoveValue(kept, assertion);
  while (static_cast<long>(assertions.size()) < count)
    assertions.push_back(newAssertion("UIKitBackgroundCompletionTask"));
  for (long i = 0; i < count; ++i)
    CFSetAddValue(kept, assertions[i]);
}

void lockAndUnlock(benchmark::State &state, long count) {
  keepAssertions(count);
  auto allow = symbol<decltype(allowIdleSleepForKeptAssertions)>("allowIdleSleepForKeptAssertions");
  auto prevent =
      symbol<decltype(preventIdleSleepForKeptAssertions)>("preventIdleSleepForKeptAssertions");
  for (auto _ : state) {
    allow();
    prevent();
  }
}

// What the host itself does for the same change: both setters on each assertion, twice.
void settersOnly(benchmark::State &state, long count) {
  keepAssertions(count);
  for (auto _ : state)
    for (BOOL allowed : {YES, NO})
      for (long i = 0; i < count; ++i) {
        send(assertions[i], "setAllowIdleSleepOverrideEnabled:"_sel, allowed);
        send(assertions[i], "setPreventIdleSleep:"_sel, BOOL(!allowed));
      }
}

// ---- the pasteboard watch's pass

using Clock = std::chrono::steady_clock;
// The same pattern as the watch's.
constexpr const char *kURLPattern = "(https?://[-_.!~*'()a-zA-Z0-9;/?:@&=+$,%#]+)";

// The pasteboard as the watch sees it: this process's text and change count, without deviced.
std::atomic<NSInteger> pasteboardChanges{1};
id pasteboardText;
// A pass runs from the watch's read of the text to its next sleep, on the watch's worker, whose
// processor time is taken at both ends too; the main thread reads these once passes has moved.
std::atomic<long> passes{0};
Clock::time_point passStarted, passEnded;
double passThreadStarted, passThreadEnded;
std::atomic<bool> passRead{false};
IMP platformSleep;
std::atomic<long> urlsHandedOn{0};

NSInteger benchChangeCount(id, SEL) { return pasteboardChanges.load(); }
id benchString(id, SEL) {
  passStarted = Clock::now();
  passThreadStarted = threadNanoseconds();
  passRead = true;
  return pasteboardText;
}
id benchURL(id, SEL) { return nil; }
// The watch's sleep between passes: marks a pass's end, then sleeps a millisecond, not a second.
std::atomic<long> sleeps{0};
void benchSleep(id self, SEL _cmd, double) {
  ++sleeps;
  if (passRead.exchange(false)) {
    passEnded = Clock::now();
    passThreadEnded = threadNanoseconds();
    ++passes;
  }
  callIMP<void>(platformSleep, self, _cmd, 0.001);
}

// Every URL the watch hands on is counted.
void openURL(id, SEL, id) { ++urlsHandedOn; }

void runMainLoopBriefly() {
  AutoreleasePool pool;
  send(send<id>("NSRunLoop"_cls, "currentRunLoop"_sel), "runUntilDate:"_sel,
       send<id>("NSDate"_cls, "dateWithTimeIntervalSinceNow:"_sel, 0.0005));
}

// One pass in seconds: as the clock on the wall saw it, and the processor time of the thread that
// made it. Neither counts the main thread's performing of the hand-ons, which is the same target's
// method on both sides.
struct PassTime {
  double seconds, threadSeconds;
};

// One pass of the watch over text; every URL must reach the target.
PassTime watchPassOnce(id text, long urls) {
  pasteboardText = text;
  urlsHandedOn = 0;
  const long before = passes;
  ++pasteboardChanges;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while ((passes == before || urlsHandedOn < urls) && Clock::now() < deadline)
    runMainLoopBriefly();
  if (passes == before || urlsHandedOn != urls)
    fail("after " + std::to_string(passes - before) + " passes the watch handed on " +
         std::to_string(urlsHandedOn.load()) + " of " + std::to_string(urls) + " URLs");
  return {std::chrono::duration<double>(passEnded - passStarted).count(),
          (passThreadEnded - passThreadStarted) / 1e9};
}

// The watch's pass over text, in seconds, the best of rounds.
double watchPass(id text, long urls, int rounds) {
  double best = 1e9;
  for (int round = 0; round < rounds; ++round)
    best = std::min(best, watchPassOnce(text, urls).seconds);
  return best;
}

// The watch's expression, compiled as the watch compiles its own: once, outside any timed pass.
id newURLExpression() {
  id error = nil;
  return send<id>("NSRegularExpression"_cls, "regularExpressionWithPattern:options:error:"_sel,
                  nsstring(kURLPattern), NSUInteger(0), &error);
}

// What any finder of URLs in the text must do for each match, on a global-queue worker as the
// watch runs: the same pattern's matches, each made an NSURL, asked canOpenURL: and queued for
// the main thread, whose loop runs meanwhile. The wall-clock time ends before the pass's pool is
// drained; the worker's processor time ends after it, as the watch's pass drains its own before
// its sleep.
PassTime baselinePassOnce(id app, id expression, id text, long urls) {
  urlsHandedOn = 0;
  // The worker's figures; the loop below waits for it, and a pass that never ends ends the
  // program.
  struct Pass {
    std::atomic<bool> done{false};
    PassTime time{};
  } pass;
  Pass *const result = &pass;
  dispatch_async(dispatch_get_global_queue(0, 0), ^{
    const double threadStart = threadNanoseconds();
    {
      AutoreleasePool pool;
      const auto start = Clock::now();
      const NSRange http = send<NSRange>(text, "rangeOfString:"_sel, nsstring("http"));
      const NSUInteger length = send<NSUInteger>(text, "length"_sel);
      if (http.length)
        send(expression, "enumerateMatchesInString:options:range:usingBlock:"_sel, text,
             NSUInteger(0), NSRange{0, length}, ^(id match, NSUInteger, BOOL *) {
               id piece = send<id>(text, "substringWithRange:"_sel,
                                   send<NSRange>(match, "rangeAtIndex:"_sel, NSUInteger(1)));
               id url = send<id>("NSURL"_cls, "URLWithString:"_sel, piece);
               if (url && send<BOOL>(app, "canOpenURL:"_sel, url))
                 send(app, "performSelectorOnMainThread:withObject:waitUntilDone:"_sel,
                      "openURLInNewTabForBackgroundTask:"_sel, url, NO);
             });
      result->time.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    result->time.threadSeconds = (threadNanoseconds() - threadStart) / 1e9;
    result->done = true;
  });
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while ((!pass.done || urlsHandedOn < urls) && Clock::now() < deadline)
    runMainLoopBriefly();
  if (!pass.done || urlsHandedOn != urls)
    fail("the baseline handed on " + std::to_string(urlsHandedOn.load()) + " of " +
         std::to_string(urls) + " URLs");
  return pass.time;
}

// The baseline's pass, in seconds, the best of rounds.
double baselinePass(id app, id text, long urls, int rounds) {
  AutoreleasePool outer;
  id expression = newURLExpression();
  double best = 1e9;
  for (int round = 0; round < rounds; ++round)
    best = std::min(best, baselinePassOnce(app, expression, text, urls).seconds);
  return best;
}

// The watch's pass and the baseline's over the same text in rounds of one of each, the order
// turned each round, each timed in the processor time of the worker that makes it: the two of a
// round meet the same state of the machine, and time spent waiting for a processor counts in
// neither. Both count the hand-on's queueing on the worker; neither the main thread's run of it.
struct PassRounds {
  std::vector<double> ratios, watch, baseline; // processor time, seconds
  std::vector<double> wallRatios;
};
PassRounds passesInRounds(id app, id text, long urls, int rounds) {
  AutoreleasePool outer;
  id expression = newURLExpression();
  PassRounds result;
  for (int round = 0; round < rounds; ++round) {
    PassTime watch, baseline;
    if (round % 2 == 0) {
      watch = watchPassOnce(text, urls);
      baseline = baselinePassOnce(app, expression, text, urls);
    } else {
      baseline = baselinePassOnce(app, expression, text, urls);
      watch = watchPassOnce(text, urls);
    }
    result.ratios.push_back(watch.threadSeconds / baseline.threadSeconds);
    result.watch.push_back(watch.threadSeconds);
    result.baseline.push_back(baseline.threadSeconds);
    result.wallRatios.push_back(watch.seconds / baseline.seconds);
  }
  return result;
}

// Plain words up to size bytes with one URL at the end, or count URLs in a line each.
id fillerText(size_t size) {
  std::string text;
  text.reserve(size + 64);
  while (text.size() + 40 < size)
    text += "the quick brown fox jumps over a dog. ";
  text += "http://example.com/copied";
  return nsstring(text);
}
id urlText(long count) {
  std::string text;
  for (long i = 0; i < count; ++i)
    text += "see http://example.com/page/" + std::to_string(i) + "\n";
  return nsstring(text);
}

void measureWatch(bool quick) {
  Method sleep = class_getClassMethod("NSThread"_cls, "sleepForTimeInterval:"_sel);
  platformSleep = method_setImplementation(sleep, reinterpret_cast<IMP>(benchSleep));
  Class pasteboard = "UIPasteboard"_cls;
  method_setImplementation(class_getInstanceMethod(pasteboard, "changeCount"_sel),
                           reinterpret_cast<IMP>(benchChangeCount));
  method_setImplementation(class_getInstanceMethod(pasteboard, "string"_sel),
                           reinterpret_cast<IMP>(benchString));
  method_setImplementation(class_getInstanceMethod(pasteboard, "URL"_sel),
                           reinterpret_cast<IMP>(benchURL));
  id app = bm::bench::newWatchApplication(openURL);
  symbol<decltype(startPasteboardWatch)>("startPasteboardWatch")(app, app);
  // The loop takes the change count it starts from before its first sleep.
  for (int i = 0; i < 3000 && sleeps == 0; ++i)
    runMainLoopBriefly();

  const int rounds = quick ? 2 : 5;
  struct Case {
    const char *name;
    double kilobytes;
    Ref<> text;
    long urls;
  };
  std::vector<Case> cases;
  for (size_t kb : {1, 100, 1000})
    cases.push_back({nullptr, double(kb), Ref<>::retain(fillerText(kb * 1000)), 1});
  Ref<> urls = Ref<>::retain(urlText(1000));
  std::map<double, double> watchTimes, bareTimes;
  for (Case &c : cases) {
    watchTimes[c.kilobytes] = watchPass(c.text.get(), c.urls, rounds);
    bareTimes[c.kilobytes] = baselinePass(app, c.text.get(), c.urls, rounds);
  }
  // The pass over 1,000 URLs: in sets of alternating rounds; each set's figure is the median of
  // its rounds' ratios, the row's the median of the sets'.
  std::vector<double> setRatios, watchSeconds, baselineSeconds, roundRatios, wallRatios;
  for (int set = 0; set < (quick ? 3 : 5); ++set) {
    const PassRounds inSet = passesInRounds(app, urls.get(), 1000, quick ? 15 : 41);
    setRatios.push_back(bm::bench::Sample::of(inSet.ratios));
    for (size_t i = 0; i < inSet.ratios.size(); ++i) {
      watchSeconds.push_back(inSet.watch[i]);
      baselineSeconds.push_back(inSet.baseline[i]);
      roundRatios.push_back(inSet.ratios[i]);
      wallRatios.push_back(inSet.wallRatios[i]);
    }
  }
  symbol<decltype(stopPasteboardWatch)>("stopPasteboardWatch")(app);
  pasteboardText = nil;

  const bm::bench::Line line = bm::bench::fit(watchTimes);
  const bm::bench::Line bare = bm::bench::fit(bareTimes);
  for (auto [kb, seconds] : watchTimes) {
    const std::string size = kb >= 1000 ? "1 MB" : amount(kb, "KB");
    row("pasteboard watch: a pass over " + size + " of text", amount(seconds * 1e3, "ms"),
        amount(bareTimes[kb] * 1e3, "ms") + " match and hand-on", times(seconds / bareTimes[kb]),
        "-", "-");
  }
  const bm::bench::Sample urlsRatio = bm::bench::Sample::of(setRatios);
  const bm::bench::Sample perRound = bm::bench::Sample::of(roundRatios),
                          wall = bm::bench::Sample::of(wallRatios);
  std::printf("pasteboard watch over 1,000 URLs: %zu rounds, ratio in processor time %.2fx "
              "(%.2f - %.2f), on the wall clock %.2fx (%.2f - %.2f)\n",
              roundRatios.size(), perRound.median, perRound.least, perRound.most, wall.median,
              wall.least, wall.most);
  row("pasteboard watch: a pass over 1,000 URLs (alternating rounds, the worker's processor time)",
      amount(bm::bench::Sample::of(watchSeconds) * 1e3, "ms"),
      amount(bm::bench::Sample::of(baselineSeconds) * 1e3, "ms") +
          " each match made a URL, asked and queued, the same rounds",
      times(urlsRatio), "<= 1.2x", verdict(urlsRatio <= 1.2), spread(urlsRatio, "x"));
  char growth[96];
  std::snprintf(growth, sizeof growth, "%s/KB, exponent %.2f",
                amount(line.slope * 1e6, "us").c_str(), line.exponent);
  char bareGrowth[96];
  std::snprintf(bareGrowth, sizeof bareGrowth, "%s/KB, exponent %.2f match and hand-on",
                amount(bare.slope * 1e6, "us").c_str(), bare.exponent);
  row("pasteboard watch: growth with text (100 KB to 1 MB)", growth, bareGrowth,
      times(line.slope / bare.slope), "exponent <= 1.1", verdict(line.exponent <= 1.1));
}

// "--library=PATH" among the arguments: the build of the library to load; removed.
std::string takeLibrary(int &argc, char **argv) {
  std::string path;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--library="))
      path = argv[i] + std::strlen("--library=");
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  return path;
}

} // namespace

int main(int argc, char **argv, char **envp) {
  const bool quick = bm::bench::takeQuick(argc, argv);
  std::string libraryPath = takeLibrary(argc, argv);
  std::string bundle;
  try {
    bundle = bm::platform::startDeviceProcess(argc, argv, envp);
  } catch (const std::exception &error) {
    fail(error.what());
  }
  if (bundle != "com.apple.backboardd")
    fail("run as backboardd of a device (in_device … backboardd com.apple.backboardd …)");
  AutoreleasePool pool;
  bm::hosts::backboardd::registerClasses();
  send<id>("BKProcess"_cls, "processWithPID:name:eventPortName:"_sel, kOwner, nsstring("Radio"),
           nsstring("com.example.radio"));
  plainAssertion = newAssertion("com.example.radio.audio");
  writePreferenceFiles();

  // Without the library.
  benchmark::RegisterBenchmark("isTimeLimited/plain", isTimeLimitedCall);
  benchmark::RegisterBenchmark("isTimeLimited/floor", isTimeLimitedFloor);
  auto before = bm::bench::runBenchmarks(argc, argv, quick);

  // The library loads as the loader loads it: its initializer replaces backboardd's methods.
  hostIsTimeLimited =
      class_getMethodImplementation(object_getClass(plainAssertion), "isTimeLimited"_sel);
  if (libraryPath.empty())
    libraryPath = bm::platform::devicePath(kLibraryPath);
  library = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!library)
    fail(dlerror());
  benchmark::RegisterBenchmark("isTimeLimited/hooked", isTimeLimitedHooked);
  benchmark::RegisterBenchmark("isTimeLimited/floor-loaded", isTimeLimitedFloorLoaded);
  for (long apps : kApps)
    for (bool xml : {true, false}) {
      const std::string suffix = "/" + fileName(apps, xml);
      benchmark::RegisterBenchmark(("bare" + suffix).c_str(), bareRead, apps, xml);
      benchmark::RegisterBenchmark(("app" + suffix).c_str(), appSettingEnabledCall, apps, xml);
      benchmark::RegisterBenchmark(("load" + suffix).c_str(), loadSettingsCall, apps, xml);
    }
  for (long count : kKept) {
    benchmark::RegisterBenchmark(("lock/" + std::to_string(count)).c_str(), lockAndUnlock, count);
    benchmark::RegisterBenchmark(("setters/" + std::to_string(count)).c_str(), settersOnly, count);
  }
  auto ns = bm::bench::runBenchmarks(argc, argv, quick);

  const bm::bench::Sample plain = before["isTimeLimited/plain"],
                          hooked = ns["isTimeLimited/hooked"];
  const bm::bench::Sample floor = before["isTimeLimited/floor"];
  row("hooked call passing through (isTimeLimited)", amount(hooked, "ns"),
      amount(plain, "ns") + " without the library", times(hooked / plain), "-", "-",
      spread(hooked, "ns"));
  row("the same, its mandatory first step only (owning process and name)", amount(floor, "ns"),
      amount(plain, "ns") + " without the library", times(floor / plain), "-", "-",
      spread(floor, "ns"));
  // What the library adds beyond that first step, as a share of the unhooked call: the hooked
  // call less the first step and the host's method, both measured with the library loaded, in
  // alternating rounds (the median of their differences).
  std::vector<double> shares, unhookedCalls;
  for (int run = 0; run < (quick ? 3 : 5); ++run) {
    const Share share = ownShareInRounds(quick ? 41 : 101, 2000);
    shares.push_back(share.own / share.unhooked);
    unhookedCalls.push_back(share.unhooked);
  }
  const bm::bench::Sample own = bm::bench::Sample::of(shares);
  const double unhooked = bm::bench::Sample::of(unhookedCalls);
  row("the same, the library's own share beyond its first step (alternating rounds, processor "
      "time)",
      amount(own * unhooked, "ns"), amount(unhooked, "ns") + " unhooked call, the same rounds",
      times(own), "<= 0.1x", verdict(own <= 0.1), spread(own, "x"));

  for (const char *function : {"app", "load"})
    for (bool xml : {true, false}) {
      double worst = 0;
      std::map<double, double> growth;
      for (long apps : kApps) {
        const std::string suffix = "/" + fileName(apps, xml);
        worst = std::max(worst, ns[function + suffix] / ns["bare" + suffix]);
        growth[apps] = ns[function + suffix];
      }
      const std::string largest = "/" + fileName(10000, xml);
      const bm::bench::Line line = bm::bench::fit(growth);
      char figure[160];
      std::snprintf(figure, sizeof figure, "%s, %s files: 10,000 apps (worst of 10..10,000)",
                    function[0] == 'a' ? "appSettingEnabled" : "loadSettings",
                    xml ? "XML" : "binary");
      char value[96];
      std::snprintf(value, sizeof value, "%s, exponent %.2f",
                    amount(ns[function + largest] / 1e3, "us").c_str(), line.exponent);
      row(std::string("settings: ") + figure, value,
          amount(ns["bare" + largest] / 1e3, "us") + " bare read", times(worst), "<= 1.1x, linear",
          verdict(worst <= 1.1 && line.exponent <= 1.2));
    }

  std::map<double, double> locks, setters;
  for (long count : kKept) {
    locks[count] = ns["lock/" + std::to_string(count)];
    setters[count] = ns["setters/" + std::to_string(count)];
  }
  const bm::bench::Line lockLine = bm::bench::fit(locks);
  const bm::bench::Line setterLine = bm::bench::fit(setters);
  char lockValue[96], setterValue[96];
  std::snprintf(lockValue, sizeof lockValue, "%s; %s/assertion, exponent %.2f",
                amount(locks[1000] / 1e3, "us").c_str(), amount(lockLine.slope, "ns").c_str(),
                lockLine.exponent);
  std::snprintf(setterValue, sizeof setterValue, "%s; %s/assertion setters only",
                amount(setters[1000] / 1e3, "us").c_str(), amount(setterLine.slope, "ns").c_str());
  row("lock and unlock with 1,000 kept assertions", lockValue, setterValue,
      times(locks[1000] / setters[1000]), "<= 3x, linear",
      verdict(locks[1000] / setters[1000] <= 3 && lockLine.exponent <= 1.2));

  measureWatch(quick);
  return 0;
}
