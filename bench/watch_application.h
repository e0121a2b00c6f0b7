// The application object that a pasteboard watch needs, also its target for URLs: it grants
// task 1, can open every URL and hands each one to openURL.
#pragma once

#include "objc/bridge.h"

namespace bm::bench {

namespace watch_application {
inline objc::NSUInteger beginTask(id, SEL, id) { return 1; }
inline void endTask(id, SEL, objc::NSUInteger) {}
inline BOOL canOpen(id, SEL, id) { return YES; }
} // namespace watch_application

inline id newWatchApplication(void (*openURL)(id, SEL, id)) {
  using namespace watch_application;
  Class appClass = objc::ClassBuilder("BenchApplication", objc_getClass("NSObject"))
                       .method("beginBackgroundTaskWithExpirationHandler:", "Q@:@?", beginTask)
                       .method("endBackgroundTask:", "v@:Q", endTask)
                       .method("canOpenURL:", "C@:@", canOpen)
                       .method("openURLInNewTabForBackgroundTask:", "v@:@", openURL)
                       .registerClass();
  return objc::send<id>(objc::send<id>(appClass, objc::selector<"alloc">()),
                        objc::selector<"init">());
}

} // namespace bm::bench
