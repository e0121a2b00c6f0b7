#include "safari/classes.h"

#include "bm/timeline.h"
#include "bm/web_thread.h"

#include "objc/bridge.h"
#include "observer.h"
#include <CoreFoundation/CoreFoundation.h>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace bm::hosts::safari {

namespace {

void didFinishLaunching(id self, SEL, id) { observeCall(self, "applicationDidFinishLaunching:"); }
void didBecomeActive(id self, SEL, id) { observeCall(self, "applicationDidBecomeActive:"); }
void didEnterBackground(id self, SEL, id) { observeCall(self, "applicationDidEnterBackground:"); }

BOOL suspendForEventsOnly(id self, SEL, BOOL eventsOnly) {
  observeCall(self, "_suspendForEventsOnly:", eventsOnly);
  return YES;
}

// The static is set on the first call, from the class that received it; later calls return the
// same object.
id sharedBrowserController(id cls, SEL) {
  static id shared = send<id>(send<id>(cls, "alloc"_sel), "init"_sel);
  return shared;
}

// A new tab: on the timeline with the way it was asked for (behind the page shown or in front
// of it, animated or not) and whether the caller held the web thread lock, which Safari's
// browser controller needs of whoever changes its pages from the main thread. What the phone
// does with a call made without it is not known (a race with the web thread, seen or not), so
// the stand-in opens the tab and says so rather than guess a failure.
void openTab(id self, id url, bool inBackground, bool animated) {
  platform::reportEvent(
      "tab", {{"browser", "com.apple.mobilesafari"},
              {"url", utf8(send<id>(url, "absoluteString"_sel))},
              {"in-background", inBackground ? "yes" : "no"},
              {"animated", animated ? "yes" : "no"},
              {"web-thread", platform::webThreadLockHeldHere() ? "locked" : "unlocked"}});
  observeCall(self, "loadURLInNewWindow", long(inBackground) * 2 + long(animated));
}

void loadInNewWindow(id self, SEL, id url, BOOL inBackground, BOOL animated) {
  openTab(self, url, inBackground, animated);
}
void loadInNewWindowAnimated(id self, SEL, id url, BOOL animated) {
  openTab(self, url, false, animated);
}

} // namespace

void registerClasses(Build build) {
  ClassBuilder application("Application", "UIApplication"_cls);
  application.method("applicationDidFinishLaunching:", "v@:@", didFinishLaunching)
      .method("applicationDidBecomeActive:", "v@:@", didBecomeActive)
      .method("_suspendForEventsOnly:", "C@:C", suspendForEventsOnly);
  // Safari of the first iOS 4 release has no background entry of its own.
  if (kCFCoreFoundationVersionNumber >= kCFCoreFoundationVersionNumber_iOS_4_1)
    application.method("applicationDidEnterBackground:", "v@:@", didEnterBackground);
  application.registerClass();
  ClassBuilder browser("BrowserController", "NSObject"_cls);
  browser.classMethod("sharedBrowserController", "@@:", sharedBrowserController);
  // Just one of the two selectors is added, so a caller can tell the builds apart by which one the
  // class answers.
  if (build == Build::Current)
    browser.method("loadURLInNewWindow:inBackground:animated:", "v@:@CC", loadInNewWindow);
  else
    browser.method("loadURLInNewWindow:animated:", "v@:@C", loadInNewWindowAnimated);
  browser.registerClass();
}

} // namespace bm::hosts::safari
