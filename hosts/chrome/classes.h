// Chrome's own classes.
//
//   MainController          the application's delegate: -
//   application:didFinishLaunchingWithOptions:
//                           (NO for a launch URL that is not http or https),
//                           - applicationDidBecomeActive:, - applicationDidEnterBackground:,
//                           - mainBVC (in builds that have it)
//   BrowserViewController   - addSelectedTabWithURL:transition: takes a URL record by address and
//                           opens a tab for its text: "tab browser=com.google.chrome.ios url=...
//                           transition=" on the timeline
// The calls are reported to the call observer (observer.h).
#pragma once

namespace bm::hosts::chrome {

enum class Build { Current, WithoutMainBVC };

void registerClasses(Build build = Build::Current);

} // namespace bm::hosts::chrome
