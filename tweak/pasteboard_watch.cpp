#include "pasteboard_watch.h"

#include "objc/bridge.h"
#include "settings.h"

#include <CoreFoundation/CoreFoundation.h>
#include <UIKit/UIKit.h>
#include <dispatch/dispatch.h>

using namespace bm::objc;
using namespace bm::objc::literals;

bool pasteboardWatching;
NSUInteger watchTaskIdentifier;

namespace {

// One watch at a time: each start begins a new generation, and a loop of an older generation
// leaves at its next pass without running it. A task is ended by whoever takes it out of
// watchTaskIdentifier first (a stop, the expiration handler, a newer start, the loop's exit), so
// each is ended exactly once and never by a loop or handler of another watch.
unsigned long watchGeneration;
// A watch that replaces a running one goes on from the change count the running loop saw last,
// so that a copy made while one loop hands over to the next is neither lost nor handed on twice.
int loopsRunning;
long watchedChangeCount;

constexpr const char *kURLPattern = "(https?://[-_.!~*'()a-zA-Z0-9;/?:@&=+$,%#]+)";

dispatch_queue_t defaultQueue() { return dispatch_get_global_queue(0, 0); }

void endTask(id app, NSUInteger task) {
  if (task != UIBackgroundTaskInvalid)
    send(app, "endBackgroundTask:"_sel, task);
}

// Takes whatever task is held; the caller ends it.
NSUInteger takeTask() {
  return __atomic_exchange_n(&watchTaskIdentifier, UIBackgroundTaskInvalid, __ATOMIC_SEQ_CST);
}

// Takes the task only while it is still the one held.
bool takeTask(NSUInteger task) {
  return task != UIBackgroundTaskInvalid &&
         __atomic_compare_exchange_n(&watchTaskIdentifier, &task, UIBackgroundTaskInvalid, false,
                                     __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

bool isCurrent(unsigned long generation) {
  return __atomic_load_n(&watchGeneration, __ATOMIC_SEQ_CST) == generation;
}

id generalPasteboard() { return send<id>(lookUpClass<"UIPasteboard">(), "generalPasteboard"_sel); }

void handOn(id target, id url, bool wait) {
  send(target, "performSelectorOnMainThread:withObject:waitUntilDone:"_sel,
       "openURLInNewTabForBackgroundTask:"_sel, url, BOOL(wait));
}

// One pass after the change count moved: a direct URL item, or else the URLs in the text.
void handleChange(id app, id target, id expression) {
  id pasteboard = generalPasteboard();
  id url = send<id>(pasteboard, "URL"_sel);
  if (url && send<BOOL>(app, "canOpenURL:"_sel, url) && !send<BOOL>(url, "isFileURL"_sel)) {
    handOn(target, url, true);
    return;
  }
  id text = send<id>(pasteboard, "string"_sel);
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

void pasteboardWatchLoop(id app, id target, unsigned long generation, NSUInteger task,
                         bool continuing) {
  AutoreleasePool pool;
  id error = nil;
  id expression =
      send<id>("NSRegularExpression"_cls, "regularExpressionWithPattern:options:error:"_sel,
               nsstring(kURLPattern), NSUInteger(0), &error);
  if (!expression)
    NSLog(nsstring("%@"), error);
  long lastSeen = continuing ? __atomic_load_n(&watchedChangeCount, __ATOMIC_SEQ_CST)
                             : send<long>(generalPasteboard(), "changeCount"_sel);
  __atomic_store_n(&watchedChangeCount, lastSeen, __ATOMIC_SEQ_CST);
  for (bool first = true;; first = false) {
    if (!first) {
      send("NSThread"_cls, "sleepForTimeInterval:"_sel, 1.0);
      // A newer watch has its own loop.
      if (!isCurrent(generation))
        break;
    }
    AutoreleasePool passPool;
    if (send<long>(generalPasteboard(), "changeCount"_sel) != lastSeen) {
      lastSeen = send<long>(generalPasteboard(), "changeCount"_sel);
      __atomic_store_n(&watchedChangeCount, lastSeen, __ATOMIC_SEQ_CST);
      if (Settings.Openable)
        handleChange(app, target, expression);
    }
    if (!__atomic_load_n(&pasteboardWatching, __ATOMIC_SEQ_CST))
      break;
  }
  if (kCFCoreFoundationVersionNumber >= 550.38 && takeTask(task))
    endTask(app, task);
  __atomic_sub_fetch(&loopsRunning, 1, __ATOMIC_SEQ_CST);
}

} // namespace

extern "C" {

// The blocks hold the application object and the target through Refs, which a copied block
// retains and a released block releases.
void startPasteboardWatch(id app, id target) {
  const Ref<> heldApp = Ref<>::retain(app), heldTarget = Ref<>::retain(target);
  __atomic_store_n(&pasteboardWatching, true, __ATOMIC_SEQ_CST);
  const unsigned long generation = __atomic_add_fetch(&watchGeneration, 1, __ATOMIC_SEQ_CST);
  // The task of a watch that still runs is ended: this watch holds its own.
  if (const NSUInteger previous = takeTask(); previous != UIBackgroundTaskInvalid)
    dispatch_async(defaultQueue(), ^{
      endTask(heldApp.get(), previous);
    });
  __block NSUInteger mine = UIBackgroundTaskInvalid;
  const NSUInteger task = send<NSUInteger>(app, "beginBackgroundTaskWithExpirationHandler:"_sel, ^{
    dispatch_async(defaultQueue(), ^{
      if (takeTask(mine))
        endTask(heldApp.get(), mine);
    });
  });
  mine = task;
  __atomic_store_n(&watchTaskIdentifier, task, __ATOMIC_SEQ_CST);
  const bool continuing = __atomic_fetch_add(&loopsRunning, 1, __ATOMIC_SEQ_CST) > 0;
  dispatch_async(defaultQueue(), ^{
    pasteboardWatchLoop(heldApp.get(), heldTarget.get(), generation, task, continuing);
  });
}

void stopPasteboardWatch(id app) {
  __atomic_store_n(&pasteboardWatching, false, __ATOMIC_SEQ_CST);
  // The task is taken now, so that a start that follows keeps its own.
  const NSUInteger task = takeTask();
  if (task == UIBackgroundTaskInvalid)
    return;
  const Ref<> heldApp = Ref<>::retain(app);
  dispatch_async(defaultQueue(), ^{
    endTask(heldApp.get(), task);
  });
}

void stopPasteboardWatchAlways(id app) {
  __atomic_store_n(&pasteboardWatching, false, __ATOMIC_SEQ_CST);
  const NSUInteger task = takeTask();
  const Ref<> heldApp = Ref<>::retain(app);
  dispatch_async(defaultQueue(), ^{
    send(heldApp.get(), "endBackgroundTask:"_sel, task);
  });
}

} // extern "C"
