// SpringBoard's lock-time sleep timer: PreventSleepTime seconds after the device locks, the
// owner of the process assertions is told that the kept assertions may let the device sleep,
// and a second later SpringBoard allows idle sleep; an unlock cancels the timer and tells the
// owner that the device is awake again.
#pragma once

#include <objc/runtime.h>

// The lock screen manager, from iOS 7.
namespace SBLockScreenManagerHooks {
void _postLockCompletedNotification(id self, SEL _cmd, BOOL locked);
void postBrightmantle600SecNotification(id self, SEL _cmd);
} // namespace SBLockScreenManagerHooks

// The lock controller, before iOS 7.
namespace SBAwayControllerHooks {
void _disablePluginControllersForUnlock(id self, SEL _cmd);
void postBrightmantle600SecNotification(id self, SEL _cmd);
void lock(id self, SEL _cmd);
} // namespace SBAwayControllerHooks
