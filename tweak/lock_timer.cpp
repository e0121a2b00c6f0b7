/*
 * Keeps one delayed postBrightmantle600SecNotification pending on whichever lock object the
 * platform has, and cancels it on unlock. When it fires, a message goes to backboarddEndpoint and
 * allowIdleSleep is scheduled. With PreventSleepTime at 600, the message goes out about 600
 * seconds after the lock and allowIdleSleep follows at about 601.
 */
#include "lock_timer.h"

#include "assertions.h"
#include "hook.h"
#include "messages.h"
#include "objc/bridge.h"
#include "objc/threads.h"
#include "settings.h"

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

void cancelTimer(id lockObject) {
  // Cancelling matches on target, selector and object, so these must stay equal to what startTimer
  // passes, nil included.
  send("NSObject"_cls, "cancelPreviousPerformRequestsWithTarget:selector:object:"_sel, lockObject,
       "postBrightmantle600SecNotification"_sel, nil);
}

void startTimer(id lockObject) {
  // A second lock without an unlock restarts the delay instead of leaving two requests pending.
  cancelTimer(lockObject);
  send(lockObject, "performSelector:withObject:afterDelay:"_sel,
       "postBrightmantle600SecNotification"_sel, nil, double(Settings->PreventSleepTime));
}

void unlocked(id lockObject) {
  bm::objc::checkMainThread("idleSleepAllowed");
  idleSleepAllowed = false;
  cancelTimer(lockObject);
  sendServiceMessage(&backboarddEndpoint, MessageIdUnlocked, nullptr, 0);
}

void allowIdleSleepSoon(id controller) {
  send(controller, "performSelector:withObject:afterDelay:"_sel, "allowIdleSleep"_sel, nil, 1.0);
}

} // namespace

namespace SBLockScreenManagerHooks {

void _postLockCompletedNotification(id self, SEL _cmd, BOOL locked) {
  Hook<_postLockCompletedNotification>::previous(self, _cmd, locked);
  if (locked)
    startTimer(self);
  else
    unlocked(self);
}

void postBrightmantle600SecNotification(id, SEL) {
  sendServiceMessage(&backboarddEndpoint, MessageIdLockTimeout, nullptr, 0);
  allowIdleSleepSoon(send<id>(lookUpClass<"SBBacklightController">(), "sharedInstance"_sel));
}

} // namespace SBLockScreenManagerHooks

namespace SBAwayControllerHooks {

void lock(id self, SEL _cmd) {
  // If this raises, Hook's guard calls the host's lock itself, so the device still locks.
  startTimer(self);
  Hook<lock>::previous(self, _cmd);
}

void _disablePluginControllersForUnlock(id self, SEL _cmd) {
  Hook<_disablePluginControllersForUnlock>::previous(self, _cmd);
  unlocked(self);
}

void postBrightmantle600SecNotification(id self, SEL) {
  sendServiceMessage(&backboarddEndpoint, MessageIdLockTimeout, nullptr, 0);
  allowIdleSleepSoon(self);
}

} // namespace SBAwayControllerHooks
