/*
 * Ties the pasteboard watch to the browser's life cycle and turns each URL it hands on into a new
 * tab. The launch and background replacements run the host's method first, then start the watch
 * with self, the object that also gets openURLInNewTabForBackgroundTask; becoming active stops it.
 * That method passes the URL through urlToOpen, calls the host's own tab code and then posts the
 * opened notification. Safari's and Chrome's halves follow the same path but read separate
 * settings.
 */
#include "browser_tabs.h"

#include "hook.h"
#include "notifications.h"
#include "objc/bridge.h"
#include "pasteboard_watch.h"
#include "settings.h"
#include "tab_url_record.h"

#include "bm/owners.h"

using namespace bm::objc;
using namespace bm::objc::literals;

#ifndef BM_MOBILIZER_HOST
#define BM_MOBILIZER_HOST "www.instapaper.com"
#endif

namespace {

id sharedApplication() { return send<id>(lookUpClass<"UIApplication">(), "sharedApplication"_sel); }

// "http://", the mobilizer's host and "/m?u=", followed by the URL's text as it is.
id mobilizerAddress(id url) {
  id text = send<id>(nsstring("http://" BM_MOBILIZER_HOST "/m?u="), "stringByAppendingString:"_sel,
                     send<id>(url, "absoluteString"_sel));
  return send<id>("NSURL"_cls, "URLWithString:"_sel, text);
}

// What to open: the mobilizer's address when asked for and it can be made, else the URL.
id urlToOpen(id url) {
  if (!Settings->Mobilizer)
    return url;
  id mobilized = mobilizerAddress(url);
  // URLWithString: answers nil for text it cannot parse; falling back to the plain URL keeps the
  // tab from being lost.
  return mobilized ? mobilized : url;
}

} // namespace

namespace ApplicationHooks {

void applicationDidFinishLaunching(id self, SEL _cmd, id application) {
  Hook<applicationDidFinishLaunching>::previous(self, _cmd, application);
  if (Settings->OpenTabBackgroundSafari)
    startPasteboardWatch(sharedApplication(), self);
}

void applicationDidBecomeActive(id self, SEL _cmd, id application) {
  Hook<applicationDidBecomeActive>::previous(self, _cmd, application);
  // Stops without asking the setting, so a watch begun while it was on still ends if it has been
  // turned off since.
  stopPasteboardWatch(sharedApplication());
}

void applicationDidEnterBackground(id self, SEL _cmd, id application) {
  Hook<applicationDidEnterBackground>::previous(self, _cmd, application);
  if (Settings->OpenTabBackgroundSafari)
    startPasteboardWatch(sharedApplication(), self);
}

void addedApplicationDidEnterBackground(id self, SEL, id) {
  if (Settings->OpenTabBackgroundSafari)
    startPasteboardWatch(sharedApplication(), self);
}

void openURLInNewTabForBackgroundTask(id, SEL, id url) {
  if (!Settings->OpenTabBackgroundSafari)
    return;
  AutoreleasePool pool;
  {
    // The web thread lock covers only the controller calls and ends with this block, before the
    // notification goes out.
    bm::platform::WebThreadLockGuard lock;
    id controller = send<id>(objc_getClass("BrowserController"), "sharedBrowserController"_sel);
    id address = urlToOpen(url);
    // The longer selector is tested first, because sending one that the controller lacks would
    // raise.
    if (responds(controller, "loadURLInNewWindow:inBackground:animated:"_sel))
      send(controller, "loadURLInNewWindow:inBackground:animated:"_sel, address, BOOL(NO),
           BOOL(NO));
    else
      send(controller, "loadURLInNewWindow:animated:"_sel, address, BOOL(NO));
  }
  // Announces the copied URL, not the mobilizer's address that may have been opened.
  postOpenedNotification(url);
}

BOOL _suspendForEventsOnly(id self, SEL _cmd, BOOL eventsOnly) {
  // The host's method runs even when its answer is overridden, so whatever else it does still
  // happens.
  const BOOL suspend = Hook<_suspendForEventsOnly>::previous(self, _cmd, eventsOnly);
  return Settings->SafariSurvivor ? NO : suspend;
}

} // namespace ApplicationHooks

namespace MainControllerHooks {

BOOL applicationDidFinishLaunchingWithOptions(id self, SEL _cmd, id application, id options) {
  const BOOL launched =
      Hook<applicationDidFinishLaunchingWithOptions>::previous(self, _cmd, application, options);
  if (Settings->OpenTabBackgroundChrome)
    startPasteboardWatch(sharedApplication(), self);
  return launched;
}

void applicationDidBecomeActive(id self, SEL _cmd, id application) {
  Hook<applicationDidBecomeActive>::previous(self, _cmd, application);
  stopPasteboardWatch(sharedApplication());
}

void applicationDidEnterBackground(id self, SEL _cmd, id application) {
  Hook<applicationDidEnterBackground>::previous(self, _cmd, application);
  if (Settings->OpenTabBackgroundChrome)
    startPasteboardWatch(sharedApplication(), self);
}

void openURLInNewTabForBackgroundTask(id self, SEL, id url) {
  if (!Settings->OpenTabBackgroundChrome || !responds(self, "mainBVC"_sel))
    return;
  id tabs = send<id>(self, "mainBVC"_sel);
  // Returning here also skips the notification, so a tab that was not opened is not announced.
  if (!responds(tabs, "addSelectedTabWithURL:transition:"_sel))
    return;
  // The C string read below is valid only until its string's pool is emptied, so this pool must
  // outlast createTabURLRecord.
  AutoreleasePool pool;
  const char *text = send<const char *>(send<id>(urlToOpen(url), "absoluteString"_sel),
                                        "cStringUsingEncoding:"_sel, NSUInteger(4));
  if (!text)
    return;
  // Owns the record until the method returns, so the bare pointer stays valid throughout Chrome's
  // call.
  const OwnedTabURLRecord record(createTabURLRecord(text));
  send<id>(tabs, "addSelectedTabWithURL:transition:"_sel, static_cast<const void *>(record.get()),
           0);
  postOpenedNotification(url);
}

} // namespace MainControllerHooks
