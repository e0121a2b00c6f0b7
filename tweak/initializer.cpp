// The library's one load-time initializer: it recognises the process by its main bundle
// identifier and sets up what that process hosts. Any other process is left alone.
//
// The hook table, in the order in which the rows are installed ("add": a method the class gets;
// every other row replaces the class's method):
//
// clang-format off
//   row process     platform  class                selector
//    1  backboardd  any       BKProcessAssertion   shouldReallyPreventIdleSleep
//    2  backboardd  any       BKProcessAssertion   dealloc
//    3  backboardd  any       BKProcessAssertion   isTimeLimited
//    4  SpringBoard >= 847.2  SBLockScreenManager  _postLockCompletedNotification:
//    5  SpringBoard >= 847.2  SBLockScreenManager  postBrightmantle600SecNotification (add)
//    6  SpringBoard <  847.2  SBAwayController     _disablePluginControllersForUnlock
//    7  SpringBoard <  847.2  SBAwayController     postBrightmantle600SecNotification (add)
//    8  SpringBoard <  847.2  SBAwayController     lock
//    9  SpringBoard >= 793    SBApplication        autoLaunchIfNecessaryOnBootOrInstall:
//   10  SpringBoard >= 793    SBApplication        shouldAutoLaunchOnBootOrInstall
//   11  SpringBoard >= 793    SBApplication        didExitWithInfo:type:
//   12  SpringBoard >= 793    SpringBoard          openURLInNewTabForBackgroundTask: (add)
//   13  SpringBoard >= 793    SpringBoard          init
//   14  SpringBoard <  793    SBProcessAssertion   nts_setPreventIdleSleep:
//   15  SpringBoard <  793    SBProcessAssertion   isTimeLimited
//   16  SpringBoard <  793    SBProcessAssertion   dealloc
//   17  Safari      any       Application          applicationDidFinishLaunching:
//   18  Safari      any       Application          applicationDidBecomeActive:
//   19  Safari      any       Application          openURLInNewTabForBackgroundTask: (add)
//   20  Safari      <  847.2  Application          _suspendForEventsOnly:
//   21  Safari      >= 550.38 Application          applicationDidEnterBackground:
//   22  Safari      <  550.38 Application          applicationDidEnterBackground: (add)
//   23  Chrome      any       MainController       application:didFinishLaunchingWithOptions:
//   24  Chrome      any       MainController       applicationDidBecomeActive:
//   25  Chrome      any       MainController       openURLInNewTabForBackgroundTask: (add)
//   26  Chrome      any       MainController       applicationDidEnterBackground:
// clang-format on
//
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

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

// The hooked classes, each with the superclass saved when its rows were installed.
HookedClass backboarddAssertionClass;
HookedClass springBoardAssertionClass;
HookedClass lockScreenManagerClass;
HookedClass awayControllerClass;
HookedClass applicationClass;
HookedClass safariApplicationClass;
HookedClass mainControllerClass;
HookedClass springBoardClass;

void startBackboardd() {
  keptAssertions = createKeptAssertions();
  backboarddAssertionClass = lookUpHookedClass("BKProcessAssertion");
  Hook<BKProcessAssertionHooks::shouldReallyPreventIdleSleep>::install(
      backboarddAssertionClass, "shouldReallyPreventIdleSleep");
  Hook<BKProcessAssertionHooks::dealloc>::install(backboarddAssertionClass, "dealloc");
  Hook<BKProcessAssertionHooks::isTimeLimited>::install(backboarddAssertionClass, "isTimeLimited");
  registerSettingsObserver();
  loadSettings();
  registerServiceClasses();
  createBackBoarddNotification();
}

void startSpringBoard() {
  registerSettingsObserver();
  loadSettings();
  if (kCFCoreFoundationVersionNumber >= 847.2) {
    lockScreenManagerClass = lookUpHookedClass("SBLockScreenManager");
    Hook<SBLockScreenManagerHooks::_postLockCompletedNotification>::install(
        lockScreenManagerClass, "_postLockCompletedNotification:");
    addMethod<SBLockScreenManagerHooks::postBrightmantle600SecNotification>(
        lockScreenManagerClass.cls, "postBrightmantle600SecNotification", "v@:");
  } else {
    awayControllerClass = lookUpHookedClass("SBAwayController");
    Hook<SBAwayControllerHooks::_disablePluginControllersForUnlock>::install(
        awayControllerClass, "_disablePluginControllersForUnlock");
    addMethod<SBAwayControllerHooks::postBrightmantle600SecNotification>(
        awayControllerClass.cls, "postBrightmantle600SecNotification", "v@:");
    Hook<SBAwayControllerHooks::lock>::install(awayControllerClass, "lock");
  }
  if (kCFCoreFoundationVersionNumber >= 793) {
    applicationClass = lookUpHookedClass("SBApplication");
    Hook<SBApplicationHooks::autoLaunchIfNecessaryOnBootOrInstall>::install(
        applicationClass, "autoLaunchIfNecessaryOnBootOrInstall:");
    Hook<SBApplicationHooks::shouldAutoLaunchOnBootOrInstall>::install(
        applicationClass, "shouldAutoLaunchOnBootOrInstall");
    Hook<SBApplicationHooks::didExitWithInfo>::install(applicationClass, "didExitWithInfo:type:");
    springBoardClass = lookUpHookedClass("SpringBoard");
    addMethod<SpringBoardHooks::openURLInNewTabForBackgroundTask>(
        springBoardClass.cls, "openURLInNewTabForBackgroundTask:", "v@:@");
    Hook<SpringBoardHooks::init>::install(springBoardClass, "init");
  }
  registerServiceClasses();
  if (kCFCoreFoundationVersionNumber >= 675)
    createBrightmantle();
  if (kCFCoreFoundationVersionNumber < 793) {
    keptAssertions = createKeptAssertions();
    springBoardAssertionClass = lookUpHookedClass("SBProcessAssertion");
    Hook<SBProcessAssertionHooks::nts_setPreventIdleSleep>::install(springBoardAssertionClass,
                                                                    "nts_setPreventIdleSleep:");
    Hook<SBProcessAssertionHooks::isTimeLimited>::install(springBoardAssertionClass,
                                                          "isTimeLimited");
    Hook<SBProcessAssertionHooks::dealloc>::install(springBoardAssertionClass, "dealloc");
    createBackBoarddNotification();
  }
}

void startSafari() {
  using namespace ApplicationHooks;
  safariApplicationClass = lookUpHookedClass("Application");
  Hook<applicationDidFinishLaunching>::install(safariApplicationClass,
                                               "applicationDidFinishLaunching:");
  Hook<applicationDidBecomeActive>::install(safariApplicationClass, "applicationDidBecomeActive:");
  addMethod<openURLInNewTabForBackgroundTask>(safariApplicationClass.cls,
                                              "openURLInNewTabForBackgroundTask:", "v@:@");
  if (kCFCoreFoundationVersionNumber < 847.2)
    Hook<_suspendForEventsOnly>::install(safariApplicationClass, "_suspendForEventsOnly:");
  if (kCFCoreFoundationVersionNumber >= 550.38)
    Hook<applicationDidEnterBackground>::install(safariApplicationClass,
                                                 "applicationDidEnterBackground:");
  else
    addMethod<addedApplicationDidEnterBackground>(safariApplicationClass.cls,
                                                  "applicationDidEnterBackground:", "v@:@");
  registerSettingsObserver();
  loadSettings();
}

void startChrome() {
  using namespace MainControllerHooks;
  mainControllerClass = lookUpHookedClass("MainController");
  Hook<applicationDidFinishLaunchingWithOptions>::install(
      mainControllerClass, "application:didFinishLaunchingWithOptions:");
  Hook<applicationDidBecomeActive>::install(mainControllerClass, "applicationDidBecomeActive:");
  addMethod<openURLInNewTabForBackgroundTask>(mainControllerClass.cls,
                                              "openURLInNewTabForBackgroundTask:", "v@:@");
  Hook<applicationDidEnterBackground>::install(mainControllerClass,
                                               "applicationDidEnterBackground:");
  registerSettingsObserver();
  loadSettings();
}

bool isBundle(id bundleIdentifier, const char *name) {
  return send<BOOL>(bundleIdentifier, "isEqualToString:"_sel, nsstring(name));
}

__attribute__((constructor)) void initializer() {
  id pool = send<id>(send<id>("NSAutoreleasePool"_cls, "alloc"_sel), "init"_sel);
  id bundleIdentifier =
      send<id>(send<id>("NSBundle"_cls, "mainBundle"_sel), "bundleIdentifier"_sel);
  if (isBundle(bundleIdentifier, "com.apple.backboardd"))
    startBackboardd();
  else if (isBundle(bundleIdentifier, "com.apple.springboard"))
    startSpringBoard();
  else if (isBundle(bundleIdentifier, "com.apple.mobilesafari"))
    startSafari();
  else if (isBundle(bundleIdentifier, "com.google.chrome.ios"))
    startChrome();
  send(pool, "drain"_sel);
}

} // namespace
