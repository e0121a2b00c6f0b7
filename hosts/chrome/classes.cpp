/*
 * Builds the application delegate and the tab controller as Objective-C classes from plain
 * functions. The delegate's callbacks report themselves to the call observer, and its launch
 * callback also judges the launch URL. Where the build has mainBVC, it leads from the delegate to
 * the one shared controller, whose tab method puts the record's text on the timeline.
 */
#include "chrome/classes.h"

#include "bm/timeline.h"
#include "chrome/record.h"
#include "objc/bridge.h"
#include "observer.h"

#include <string>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace bm::hosts::chrome {

namespace {

// Chrome declines a launch for a URL it cannot show.
BOOL didFinishLaunchingWithOptions(id self, SEL, id, id options) {
  observeCall(self, "application:didFinishLaunchingWithOptions:");
  id url = send<id>(options, "objectForKey:"_sel, nsstring("UIApplicationLaunchOptionsURLKey"));
  const std::string scheme = utf8(send<id>(url, "scheme"_sel));
  // A launch without a URL is accepted, as with nil options, because a message to nil returns nil.
  // The scheme must match exactly: "https" gives YES, "ftp" gives NO.
  return !url || scheme == "http" || scheme == "https";
}
void didBecomeActive(id self, SEL, id) { observeCall(self, "applicationDidBecomeActive:"); }
void didEnterBackground(id self, SEL, id) { observeCall(self, "applicationDidEnterBackground:"); }

id mainBVC(id, SEL) {
  // Created on the first call and kept for the life of the process, so each caller gets the same
  // controller.
  static id controller =
      send<id>(send<id>(objc_getClass("BrowserViewController"), "alloc"_sel), "init"_sel);
  return controller;
}

id addSelectedTab(id self, SEL, const void *record, int transition) {
  platform::reportEvent("tab", {{"browser", "com.google.chrome.ios"},
                                {"url", recordText(record)},
                                {"transition", std::to_string(transition)}});
  observeCall(self, "addSelectedTabWithURL:transition:", transition);
  return nil;
}

} // namespace

void registerClasses(Build build) {
  ClassBuilder controller("MainController", "NSObject"_cls);
  controller
      .method("application:didFinishLaunchingWithOptions:", "C@:@@", didFinishLaunchingWithOptions)
      .method("applicationDidBecomeActive:", "v@:@", didBecomeActive)
      .method("applicationDidEnterBackground:", "v@:@", didEnterBackground);
  // Left out altogether in the other build, so respondsToSelector: answers NO there.
  if (build == Build::Current)
    controller.method("mainBVC", "@@:", mainBVC);
  controller.registerClass();
  ClassBuilder("BrowserViewController", "NSObject"_cls)
      .method("addSelectedTabWithURL:transition:", "@@:^vi", addSelectedTab)
      .registerClass();
}

} // namespace bm::hosts::chrome
