// New tabs for copied URLs in Safari and Chrome: the pasteboard watch runs from launch and
// whenever the browser is in the background, and each URL it hands on opens in a new tab
// (optionally through the text-only mobilizer) and is announced.
#pragma once

#include "objc/send.h"

// Safari's application object.
namespace ApplicationHooks {
void applicationDidFinishLaunching(id self, SEL _cmd, id application);
void applicationDidBecomeActive(id self, SEL _cmd, id application);
void applicationDidEnterBackground(id self, SEL _cmd, id application);
// The form added below 550.38, where the class has no method of its own to call.
void addedApplicationDidEnterBackground(id self, SEL _cmd, id application);
void openURLInNewTabForBackgroundTask(id self, SEL _cmd, id url);
BOOL _suspendForEventsOnly(id self, SEL _cmd, BOOL eventsOnly);
} // namespace ApplicationHooks

// Chrome's main controller.
namespace MainControllerHooks {
BOOL applicationDidFinishLaunchingWithOptions(id self, SEL _cmd, id application, id options);
void applicationDidBecomeActive(id self, SEL _cmd, id application);
void applicationDidEnterBackground(id self, SEL _cmd, id application);
void openURLInNewTabForBackgroundTask(id self, SEL _cmd, id url);
} // namespace MainControllerHooks
