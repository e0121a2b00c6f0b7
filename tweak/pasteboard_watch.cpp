#include "pasteboard_watch.h"

#include "guard.h"
#include "objc/bridge.h"
#include "settings.h"

#include <CoreFoundation/CoreFoundation.h>
#include <UIKit/UIKit.h>
#include <dispatch/dispatch.h>

#include <atomic>
#include <memory>
#include <mutex>

using namespace bm::objc;
using namespace bm::objc::literals;

NSUInteger watchTaskIdentifier;

namespace {

// One watch: what a start begins, with its own task, stop flag and change count. Its loop runs
// on a global-queue worker; the main thread starts and stops it.
//
// One watch at a time: a start that finds a loop still running marks that watch superseded, under
// watchLock, and goes on from its change count when that loop has read one; otherwise the new
// loop reads the count itself before it looks at the pasteboard, so what was there before any
// loop looked is never handed on. A loop claims each change under the same lock, so every change
// is handled by exactly one loop. A task is ended by whoever takes it out of its
// watch first (a stop, the expiration handler, a newer start, the loop's exit), so each task is
// ended exactly once and never by a loop or handler of another watch.
struct Watch {
  Ref<> app, target;
  std::atomic<NSUInteger> task{UIBackgroundTaskInvalid};
  std::atomic<bool> stopped{false};
  // Guarded by watchLock.
  long lastSeen = 0;
  bool counted = false; // lastSeen holds a count that a loop read
  bool superseded = false;
  bool running = true;
};

std::mutex watchLock;
// The latest watch, guarded by watchLock; kept for the life of the process.
std::shared_ptr<Watch> &latestWatch() {
  static auto *latest = new std::shared_ptr<Watch>();
  return *latest;
}

constexpr const char *kURLPattern = "(https?://[-_.!~*'()a-zA-Z0-9;/?:@&=+$,%#]+)";

dispatch_queue_t defaultQueue() { return dispatch_get_global_queue(0, 0); }

void endTask(id app, NSUInteger task) {
  if (task != UIBackgroundTaskInvalid)
    send(app, "endBackgroundTask:"_sel, task);
}

// Takes the watch's task, which the caller ends; watchTaskIdentifier follows the latest task.
NSUInteger takeTask(Watch &watch) {
  NSUInteger task = watch.task.exchange(UIBackgroundTaskInvalid);
  if (task != UIBackgroundTaskInvalid) {
    NSUInteger held = task;
    __atomic_compare_exchange_n(&watchTaskIdentifier, &held, UIBackgroundTaskInvalid, false,
                                __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  }
  return task;
}

id generalPasteboard() { return send<id>(lookUpClass<"UIPasteboard">(), "generalPasteboard"_sel); }
long changeCount() { return send<long>(generalPasteboard(), "changeCount"_sel); }

void handOn(id target, id url, bool wait) {
  send(target, "performSelectorOnMainThread:withObject:waitUntilDone:"_sel,
       "openURLInNewTabForBackgroundTask:"_sel, url, BOOL(wait));
}

// One pass after the change count moved to claimed: a direct URL item, or else the URLs in the
// text. The count and the contents are read apart, so a copy may land between them: what was read
// is handed on only while the count still says claimed. Otherwise it belongs to a newer change,
// which the next pass claims and hands on, once.
void handleChange(id app, id target, id expression, long claimed) {
  id pasteboard = generalPasteboard();
  id url = send<id>(pasteboard, "URL"_sel);
  id text = send<id>(pasteboard, "string"_sel);
  if (changeCount() != claimed)
    return;
  if (url && send<BOOL>(app, "canOpenURL:"_sel, url) && !send<BOOL>(url, "isFileURL"_sel)) {
    handOn(target, url, true);
    return;
  }
  const NSRange http = send<NSRange>(text, "rangeOfString:"_sel, nsstring("http"));
  const NSUInteger length = send<NSUInteger>(text, "length"_sel);
  if (http.length == 0 || length == 0 || !expression)
    return;
  send(expression, "enumerateMatchesInString:options:range:usingBlock:"_sel, text, NSUInteger(0),
       NSRange{0, length}, ^(id match, NSUInteger, BOOL *) {
         id found = send<id>(text, "substringWithRange:"_sel,
                             send<NSRange>(match, "rangeAtIndex:"_sel, NSUInteger(1)));
         id matchURL = send<id>("NSURL"_cls, "URLWithString:"_sel, found);
         if (matchURL && send<BOOL>(app, "canOpenURL:"_sel, matchURL))
           handOn(target, matchURL, false);
       });
}

// Whether the pasteboard changed since the watch last looked, claiming the change (its count in
// claimed) for this loop. False once a newer watch has taken over.
bool claimChange(Watch &watch, bool &superseded, long &claimed) {
  std::lock_guard<std::mutex> lock(watchLock);
  superseded = watch.superseded;
  if (superseded)
    return false;
  claimed = changeCount();
  if (claimed == watch.lastSeen)
    return false;
  watch.lastSeen = claimed;
  return true;
}

void pasteboardWatchLoop(const std::shared_ptr<Watch> &watch, bool continuing) {
  AutoreleasePool pool;
  id error = nil;
  id expression =
      send<id>("NSRegularExpression"_cls, "regularExpressionWithPattern:options:error:"_sel,
               nsstring(kURLPattern), NSUInteger(0), &error);
  if (!expression)
    NSLog(nsstring("%@"), error);
  if (!continuing) {
    std::lock_guard<std::mutex> lock(watchLock);
    watch->lastSeen = changeCount();
    watch->counted = true;
  }
  for (bool first = true;; first = false) {
    if (!first)
      send("NSThread"_cls, "sleepForTimeInterval:"_sel, 1.0);
    AutoreleasePool passPool;
    bool superseded = false;
    long claimed = 0;
    if (claimChange(*watch, superseded, claimed) && Settings->Openable)
      handleChange(watch->app.get(), watch->target.get(), expression, claimed);
    if (superseded || watch->stopped)
      break;
  }
  {
    std::lock_guard<std::mutex> lock(watchLock);
    watch->running = false;
  }
  if (kCFCoreFoundationVersionNumber >= kCFCoreFoundationVersionNumber_iOS_4_1)
    endTask(watch->app.get(), takeTask(*watch));
}

// Ends the latest watch: it stops at its next pass. Answers its task, taken.
NSUInteger stopLatest() {
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard<std::mutex> lock(watchLock);
    watch = latestWatch();
  }
  if (!watch)
    return UIBackgroundTaskInvalid;
  watch->stopped = true;
  return takeTask(*watch);
}

} // namespace

extern "C" {

void startPasteboardWatch(id app, id target) {
  auto watch = std::make_shared<Watch>();
  watch->app = Ref<>::retain(app);
  watch->target = Ref<>::retain(target);
  bool continuing = false;
  std::shared_ptr<Watch> previous;
  {
    std::lock_guard<std::mutex> lock(watchLock);
    previous = latestWatch();
    if (previous && previous->running) {
      // The running loop leaves at its next pass; this one goes on from what it saw, if it has
      // seen anything yet.
      previous->superseded = true;
      continuing = previous->counted;
      watch->lastSeen = previous->lastSeen;
      watch->counted = previous->counted;
    }
    latestWatch() = watch;
  }
  // The task of a watch that still runs is ended: this watch holds its own.
  if (previous)
    if (const NSUInteger task = takeTask(*previous); task != UIBackgroundTaskInvalid)
      dispatch_async(defaultQueue(), ^{
        bm::tweak::catchingExceptions("the pasteboard watch",
                                      [&] { endTask(previous->app.get(), task); });
      });
  const NSUInteger task = send<NSUInteger>(app, "beginBackgroundTaskWithExpirationHandler:"_sel, ^{
    dispatch_async(defaultQueue(), ^{
      bm::tweak::catchingExceptions("the pasteboard watch",
                                    [&] { endTask(watch->app.get(), takeTask(*watch)); });
    });
  });
  watch->task = task;
  __atomic_store_n(&watchTaskIdentifier, task, __ATOMIC_SEQ_CST);
  dispatch_async(defaultQueue(), ^{
    bm::tweak::catchingExceptions("the pasteboard watch",
                                  [&] { pasteboardWatchLoop(watch, continuing); });
  });
}

void stopPasteboardWatch(id app) {
  // The task is taken now, so that a start that follows keeps its own.
  const NSUInteger task = stopLatest();
  if (task == UIBackgroundTaskInvalid)
    return;
  const Ref<> heldApp = Ref<>::retain(app);
  dispatch_async(defaultQueue(), ^{
    bm::tweak::catchingExceptions("the pasteboard watch", [&] { endTask(heldApp.get(), task); });
  });
}

void stopPasteboardWatchAlways(id app) {
  const NSUInteger task = stopLatest();
  const Ref<> heldApp = Ref<>::retain(app);
  dispatch_async(defaultQueue(), ^{
    bm::tweak::catchingExceptions("the pasteboard watch",
                                  [&] { send(heldApp.get(), "endBackgroundTask:"_sel, task); });
  });
}

} // extern "C"
