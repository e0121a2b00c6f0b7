// An application process of the simulated device: UIKit's application object and the life it
// gives its delegate.
#pragma once

#include <UIKit/UIKit.h>
#include <objc/runtime.h>

namespace bm::platform {

// Runs the application, after the process has started as a device process (its classes
// registered, the injection loader run): makes the application object of the principal class
// (UIApplication or a subclass) with a delegate of the named class (none: the application object
// is its own delegate), checks in with SpringBoard and with the owner of the process assertions,
// tells the delegate application:didFinishLaunchingWithOptions: (or applicationDidFinishLaunching:)
// and then applicationDidBecomeActive: or, when SpringBoard launched it in the background,
// applicationDidEnterBackground:, and serves the main run loop until the process ends. The process
// ends with its parent (SpringBoard). Before iOS 7, an application in the background that answers
// YES to _suspendForEventsOnly: (asked a second after it entered the background) suspends itself
// until it is brought back.
[[noreturn]] void runApplication(const char *delegateClassName,
                                 const char *principalClassName = "UIApplication");

// The process's application object: made once, of the named class (UIApplication or a subclass
// of it), and answered by +[UIApplication sharedApplication] from then on.
id makeSharedApplication(const char *principalClassName);

// The environment variable through which SpringBoard tells a process how it is launched:
// "foreground" or "background".
inline constexpr const char *kLaunchModeVariable = "BM_LAUNCH_MODE";

} // namespace bm::platform
