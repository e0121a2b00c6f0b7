// Radio, the demo application: it plays, one tick a second, for as long as it runs. Sent to the
// background it takes a background task to keep playing, and ends the task when it runs out.
#include "bm/application.h"
#include "bm/timeline.h"
#include "host.h"
#include "objc/bridge.h"

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

NSUInteger backgroundTask = UIBackgroundTaskInvalid;

void tick(id, SEL, id) { bm::platform::reportEvent("app.tick", {{"id", "com.example.radio"}}); }

void didFinishLaunching(id self, SEL, id) {
  send<id>("NSTimer"_cls, "scheduledTimerWithTimeInterval:target:selector:userInfo:repeats:"_sel,
           1.0, self, "tick:"_sel, nil, BOOL(YES));
}

void endTask(id application) {
  if (backgroundTask == UIBackgroundTaskInvalid)
    return;
  send(application, "endBackgroundTask:"_sel, backgroundTask);
  backgroundTask = UIBackgroundTaskInvalid;
}

void didEnterBackground(id, SEL, id application) {
  if (backgroundTask != UIBackgroundTaskInvalid)
    return;
  backgroundTask = send<NSUInteger>(application, "beginBackgroundTaskWithExpirationHandler:"_sel, ^{
    endTask(application);
  });
}

void didBecomeActive(id, SEL, id application) { endTask(application); }

void registerClasses() {
  ClassBuilder("RadioAppDelegate", "NSObject"_cls)
      .method("applicationDidFinishLaunching:", "v@:@", didFinishLaunching)
      .method("applicationDidEnterBackground:", "v@:@", didEnterBackground)
      .method("applicationDidBecomeActive:", "v@:@", didBecomeActive)
      .method("tick:", "v@:@", tick)
      .registerClass();
}

} // namespace

int main(int argc, char **argv, char **envp) {
  bm::hosts::startHost(argc, argv, envp, registerClasses);
  bm::platform::runApplication("RadioAppDelegate");
}
