// The library's one load-time initializer: it recognises the process by its main bundle
// identifier, sets up what that process hosts and installs that process's rows of the hook table.
// Any other process is left alone.
#include "assertions.h"
#include "browser_tabs.h"
#include "hook.h"
#include "launch_control.h"
#include "lock_timer.h"
#include "objc/bridge.h"
#include "reading_list.h"
#include "services.h"
#include "settings.h"

#include <CoreFoundation/CoreFoundation.h>

#include <cmath>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

enum class Process { backboardd, springBoard, safari, chrome };

// The platform versions a row applies to: from `from` (inclusive) to `below` (exclusive).
struct Generations {
  double from = 0;
  // Infinity, so a row without an upper bound also covers versions newer than those named here.
  double below = HUGE_VAL;
  bool contain(double version) const { return version >= from && version < below; }
};
constexpr Generations any{};
// since(v) and before(v) meet without overlap: at exactly v, contain is true for the first and
// false for the second. On iOS 7.0 itself a lock is therefore handled by the SBLockScreenManager
// rows and not by the SBAwayController ones.
constexpr Generations since(double version) { return {version, HUGE_VAL}; }
constexpr Generations before(double version) { return {0, version}; }

// How a row's function is installed, and how many arguments it takes after self and _cmd.
struct Installer {
  void (*install)(const HookedClass &hookedClass, const char *selector);
  // Compared with the selector's colon count while the library is built; installation does not use
  // it.
  size_t arity;
};

// One hooked method: replaced (Hook) or added where the class has none of its own (Addition).
struct HookRow {
  Process process;
  Generations generations;
  // Looked up by name at run time, so a class that the host does not have makes the row do
  // nothing.
  const char *className;
  // For an added row this becomes the new method's name, so code that schedules it, as
  // lock_timer.cpp does, must use the same text.
  const char *selector;
  Installer installer;
};

// Hook keeps the previous implementation and the superclass in statics, one set per function. Two
// installed rows with the same function would overwrite each other's slot, so each needs a
// function of its own.
template <auto Replacement>
constexpr Installer replace{&Hook<Replacement>::install, Hook<Replacement>::arity};
// Addition exists only for void functions that take no argument or one object, so a row with any
// other signature does not compile.
template <auto Implementation>
constexpr Installer add{&Addition<Implementation>::install, Addition<Implementation>::arity};

using Process::backboardd, Process::springBoard, Process::safari, Process::chrome;
namespace BK = BKProcessAssertionHooks;
namespace SBLock = SBLockScreenManagerHooks;
namespace SBAway = SBAwayControllerHooks;
namespace SBApp = SBApplicationHooks;
namespace SB = SpringBoardHooks;
namespace SBAssertion = SBProcessAssertionHooks;
namespace Safari = ApplicationHooks;
namespace Chrome = MainControllerHooks;

// Installed in this order, each process's rows when it starts.
// clang-format off
constexpr HookRow hookTable[] = {
  {backboardd,  any,           "BKProcessAssertion",  "shouldReallyPreventIdleSleep",               replace<BK::shouldReallyPreventIdleSleep>},
  {backboardd,  any,           "BKProcessAssertion",  "dealloc",                                    replace<BK::dealloc>},
  {backboardd,  any,           "BKProcessAssertion",  "isTimeLimited",                              replace<BK::isTimeLimited>},
  {springBoard, since(kCFCoreFoundationVersionNumber_iOS_7_0),  "SBLockScreenManager", "_postLockCompletedNotification:",            replace<SBLock::_postLockCompletedNotification>},
  {springBoard, since(kCFCoreFoundationVersionNumber_iOS_7_0),  "SBLockScreenManager", "postBrightmantle600SecNotification",         add<SBLock::postBrightmantle600SecNotification>},
  {springBoard, before(kCFCoreFoundationVersionNumber_iOS_7_0), "SBAwayController",    "_disablePluginControllersForUnlock",         replace<SBAway::_disablePluginControllersForUnlock>},
  {springBoard, before(kCFCoreFoundationVersionNumber_iOS_7_0), "SBAwayController",    "postBrightmantle600SecNotification",         add<SBAway::postBrightmantle600SecNotification>},
  {springBoard, before(kCFCoreFoundationVersionNumber_iOS_7_0), "SBAwayController",    "lock",                                       replace<SBAway::lock>},
  {springBoard, since(kCFCoreFoundationVersionNumber_iOS_6_0),    "SBApplication",       "autoLaunchIfNecessaryOnBootOrInstall:",      replace<SBApp::autoLaunchIfNecessaryOnBootOrInstall>},
  {springBoard, since(kCFCoreFoundationVersionNumber_iOS_6_0),    "SBApplication",       "shouldAutoLaunchOnBootOrInstall",            replace<SBApp::shouldAutoLaunchOnBootOrInstall>},
  {springBoard, since(kCFCoreFoundationVersionNumber_iOS_6_0),    "SBApplication",       "didExitWithInfo:type:",                      replace<SBApp::didExitWithInfo>},
  {springBoard, since(kCFCoreFoundationVersionNumber_iOS_6_0),    "SpringBoard",         "openURLInNewTabForBackgroundTask:",          add<SB::openURLInNewTabForBackgroundTask>},
  {springBoard, since(kCFCoreFoundationVersionNumber_iOS_6_0),    "SpringBoard",         "init",                                       replace<SB::init>},
  {springBoard, before(kCFCoreFoundationVersionNumber_iOS_6_0),   "SBProcessAssertion",  "nts_setPreventIdleSleep:",                   replace<SBAssertion::nts_setPreventIdleSleep>},
  {springBoard, before(kCFCoreFoundationVersionNumber_iOS_6_0),   "SBProcessAssertion",  "isTimeLimited",                              replace<SBAssertion::isTimeLimited>},
  {springBoard, before(kCFCoreFoundationVersionNumber_iOS_6_0),   "SBProcessAssertion",  "dealloc",                                    replace<SBAssertion::dealloc>},
  {safari,      any,           "Application",         "applicationDidFinishLaunching:",             replace<Safari::applicationDidFinishLaunching>},
  {safari,      any,           "Application",         "applicationDidBecomeActive:",                replace<Safari::applicationDidBecomeActive>},
  {safari,      any,           "Application",         "openURLInNewTabForBackgroundTask:",          add<Safari::openURLInNewTabForBackgroundTask>},
  {safari,      before(kCFCoreFoundationVersionNumber_iOS_7_0), "Application",         "_suspendForEventsOnly:",                     replace<Safari::_suspendForEventsOnly>},
  {safari,      since(kCFCoreFoundationVersionNumber_iOS_4_1), "Application",         "applicationDidEnterBackground:",             replace<Safari::applicationDidEnterBackground>},
  {safari,      before(kCFCoreFoundationVersionNumber_iOS_4_1),"Application",         "applicationDidEnterBackground:",             add<Safari::addedApplicationDidEnterBackground>},
  {chrome,      any,           "MainController",      "application:didFinishLaunchingWithOptions:", replace<Chrome::applicationDidFinishLaunchingWithOptions>},
  {chrome,      any,           "MainController",      "applicationDidBecomeActive:",                replace<Chrome::applicationDidBecomeActive>},
  {chrome,      any,           "MainController",      "openURLInNewTabForBackgroundTask:",          add<Chrome::openURLInNewTabForBackgroundTask>},
  {chrome,      any,           "MainController",      "applicationDidEnterBackground:",             replace<Chrome::applicationDidEnterBackground>},
};
// clang-format on

// A selector takes one argument for each colon.
constexpr size_t argumentsOf(const char *selector) {
  size_t count = 0;
  // The comparison adds 1 or 0: "application:didFinishLaunchingWithOptions:" gives 2 and "init"
  // gives 0.
  for (; *selector; ++selector)
    count += *selector == ':';
  return count;
}

// A function that reads more arguments than the method is called with reads whatever the
// registers hold; one that reads fewer is a row for another method: no such row builds.
constexpr bool everyRowTakesItsSelectorsArguments() {
  for (const HookRow &row : hookTable)
    if (argumentsOf(row.selector) != row.installer.arity)
      return false;
  return true;
}
// Only counts are compared. A function with the right number of arguments but the wrong types,
// such as an id where the method gets a BOOL, still builds, so types have to be checked by hand
// against the host's method.
static_assert(everyRowTakesItsSelectorsArguments(),
              "a hook row's function takes another number of arguments than its selector");

void installHooks(Process process) {
  // The version is read at run time, so one build serves all the platforms in the table. The class
  // is looked up again for each row; adding or replacing methods leaves its superclass unchanged,
  // so rows of one class save the same one.
  for (const HookRow &row : hookTable)
    if (row.process == process && row.generations.contain(kCFCoreFoundationVersionNumber))
      row.installer.install(lookUpHookedClass(row.className), row.selector);
}

void startBackboardd() {
  // Made before the hooks go in, so that it exists by the first call of a replacement.
  keptAssertions = createKeptAssertions();
  installHooks(backboardd);
  // Observing starts before the load, which leaves no gap between the two where a change of
  // settings would be missed.
  registerSettingsObserver();
  loadSettings();
  registerServiceClasses();
  createBackBoarddNotification();
}

void startSpringBoard() {
  // Set before loadSettings, so that the first load can already run it.
  setSettingsLoadedAction(updateReadingListWatch);
  registerSettingsObserver();
  loadSettings();
  // Before 6.0 SpringBoard owns the process assertions itself.
  const bool ownsAssertions =
      kCFCoreFoundationVersionNumber < kCFCoreFoundationVersionNumber_iOS_6_0;
  // Made only in the process that owns the assertions, here or in startBackboardd, and again
  // before installHooks makes the replacements reachable.
  if (ownsAssertions)
    keptAssertions = createKeptAssertions();
  installHooks(springBoard);
  registerServiceClasses();
  // The versions split three ways: below 5.0 only createBackBoarddNotification runs, from 5.0 to
  // below 6.0 both run, and from 6.0 only createBrightmantle.
  if (kCFCoreFoundationVersionNumber >= kCFCoreFoundationVersionNumber_iOS_5_0)
    createBrightmantle();
  if (ownsAssertions)
    createBackBoarddNotification();
}

// The hooks go in first and the settings are loaded last; the browser replacements read Settings
// when they are called, not when they are installed.
void startBrowser(Process browser) {
  installHooks(browser);
  registerSettingsObserver();
  loadSettings();
}

bool isBundle(id bundleIdentifier, const char *name) {
  // Compares the whole identifier, so one that merely begins with a listed name, such as
  // "com.apple.mobilesafari.x", does not match.
  return send<BOOL>(bundleIdentifier, "isEqualToString:"_sel, nsstring(name));
}

__attribute__((constructor)) void initializer() {
  // The loader calls this, not a run loop, so it brings its own pool for whatever the start
  // functions autorelease.
  AutoreleasePool pool;
  id bundleIdentifier =
      send<id>(send<id>("NSBundle"_cls, "mainBundle"_sel), "bundleIdentifier"_sel);
  if (isBundle(bundleIdentifier, "com.apple.backboardd"))
    startBackboardd();
  else if (isBundle(bundleIdentifier, "com.apple.springboard"))
    startSpringBoard();
  else if (isBundle(bundleIdentifier, "com.apple.mobilesafari"))
    startBrowser(safari);
  else if (isBundle(bundleIdentifier, "com.google.chrome.ios"))
    startBrowser(chrome);
}

} // namespace
