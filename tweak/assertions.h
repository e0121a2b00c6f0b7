// Unlimited background tasks for the applications the user enabled, in the process that owns the
// process assertions: backboardd, and SpringBoard before 6.0.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <objc/runtime.h>

extern "C" {

// Both belong to the main thread, where the host calls the assertions' methods, where the
// message service runs and where the lock timer fires; debug builds check every touch.
//
// The assertions made unlimited, until each is destroyed; the set does not own them. NULL in a
// process that does not own assertions.
extern CFMutableSetRef keptAssertions;
// Whether the lock-time limit has passed, so that kept assertions let the device sleep.
extern bool idleSleepAllowed;

// The empty set of kept assertions, made once by the initializer.
CFMutableSetRef createKeptAssertions(void);

// The lock-time limit has passed: every kept assertion stops preventing idle sleep.
void allowIdleSleepForKeptAssertions(void);
// The device was unlocked: every kept assertion prevents idle sleep again.
void preventIdleSleepForKeptAssertions(void);

} // extern "C"

// The replacements on backboardd's assertions.
namespace BKProcessAssertionHooks {
BOOL shouldReallyPreventIdleSleep(id self, SEL _cmd);
void dealloc(id self, SEL _cmd);
BOOL isTimeLimited(id self, SEL _cmd);
} // namespace BKProcessAssertionHooks

// The replacements on SpringBoard's assertions.
namespace SBProcessAssertionHooks {
void nts_setPreventIdleSleep(id self, SEL _cmd, BOOL prevent);
BOOL isTimeLimited(id self, SEL _cmd);
void dealloc(id self, SEL _cmd);
} // namespace SBProcessAssertionHooks
