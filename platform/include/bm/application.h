// An application process of the simulated device: UIKit's application object and the life it
// gives its delegate.
#pragma once

#include <UIKit/UIKit.h>
#include <objc/runtime.h>

namespace bm::platform {

// Runs the application, after the process has started as a device process (its classes
// registered, the injection loader run): makes the UIApplication with a delegate of the named
// class, checks in with SpringBoard and with the owner of the process assertions, tells the
// delegate applicationDidFinishLaunching: and then applicationDidBecomeActive: or, when
// SpringBoard launched it in the background, applicationDidEnterBackground:, and serves the main
// run loop until the process ends. The process ends with its parent (SpringBoard).
[[noreturn]] void runApplication(const char *delegateClassName);

// The process's application object: made once, of the named class (UIApplication or a subclass
// of it), and answered by +[UIApplication sharedApplication] from then on.
id makeSharedApplication(const char *principalClassName);

// The environment variable through which SpringBoard tells a process how it is launched:
// "foreground" or "background".
inline constexpr const char *kLaunchModeVariable = "BM_LAUNCH_MODE";

} // namespace bm::platform
