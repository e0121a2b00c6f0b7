/*
 * Has SpringBoard launch chosen applications suspended, at auto-launch and after an exit. Each
 * replacement reads the application's bundle identifier and asks enabledFor about it; applications
 * that are not chosen get the host's behaviour alone.
 */
#include "launch_control.h"

#include "hook.h"
#include "objc/bridge.h"
#include "settings.h"

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

// Asks SpringBoard to launch the application in the background, when SpringBoard can.
void launchSuspended(id bundleIdentifier) {
  id springBoard = send<id>(lookUpClass<"UIApplication">(), "sharedApplication"_sel);
  if (responds(springBoard, "launchApplicationWithIdentifier:suspended:"_sel))
    send<BOOL>(springBoard, "launchApplicationWithIdentifier:suspended:"_sel, bundleIdentifier,
               BOOL(YES));
}

} // namespace

namespace SBApplicationHooks {

void autoLaunchIfNecessaryOnBootOrInstall(id self, SEL _cmd, BOOL bootOrInstall) {
  {
    AutoreleasePool pool;
    id bundleIdentifier = send<id>(self, "bundleIdentifier"_sel);
    if (bundleIdentifier && enabledFor("BMStartUpEnable-", bundleIdentifier))
      launchSuspended(bundleIdentifier);
  }
  Hook<autoLaunchIfNecessaryOnBootOrInstall>::previous(self, _cmd, bootOrInstall);
}

BOOL shouldAutoLaunchOnBootOrInstall(id self, SEL _cmd) {
  {
    AutoreleasePool pool;
    id bundleIdentifier = send<id>(self, "bundleIdentifier"_sel);
    // A chosen application is answered here without asking the host; one that is not chosen, or
    // has no identifier, gets the host's answer.
    if (bundleIdentifier && enabledFor("BMStartUpEnable-", bundleIdentifier))
      return YES;
  }
  return Hook<shouldAutoLaunchOnBootOrInstall>::previous(self, _cmd);
}

void didExitWithInfo(id self, SEL _cmd, id info, NSInteger type) {
  // The host finishes handling the exit before a relaunch is asked for. The relaunch looks at
  // neither info nor type, so the kind of exit makes no difference.
  Hook<didExitWithInfo>::previous(self, _cmd, info, type);
  AutoreleasePool pool;
  id bundleIdentifier = send<id>(self, "bundleIdentifier"_sel);
  if (bundleIdentifier && enabledFor("BMAutoRelaunchEnable-", bundleIdentifier))
    launchSuspended(bundleIdentifier);
}

} // namespace SBApplicationHooks
