// MobileSafari's own classes.
//
//   Application          the application object (a UIApplication) and its own delegate:
//                        - applicationDidFinishLaunching:, - applicationDidBecomeActive:,
//                        - applicationDidEnterBackground: (from 550.38), and
//                        - _suspendForEventsOnly:, which
//                        answers YES: in the background Safari suspends itself for events only
//   BrowserController    + sharedBrowserController; - loadURLInNewWindow:inBackground:animated:
//                        (or, in builds without it, - loadURLInNewWindow:animated:) opens a tab:
//                        "tab browser=com.apple.mobilesafari url=... in-background= animated="
//                        on the timeline
// The calls are reported to the call observer (observer.h).
#pragma once

namespace bm::hosts::safari {

enum class Build { Current, TwoArgumentLoad };

void registerClasses(Build build = Build::Current);

} // namespace bm::hosts::safari
