// Launch at boot and relaunch on exit, in SpringBoard from iOS 6: applications that the user
// chose are launched in the background when SpringBoard auto-launches at boot, and again each
// time they exit.
#pragma once

#include "objc/send.h"

namespace SBApplicationHooks {
void autoLaunchIfNecessaryOnBootOrInstall(id self, SEL _cmd, BOOL bootOrInstall);
BOOL shouldAutoLaunchOnBootOrInstall(id self, SEL _cmd);
void didExitWithInfo(id self, SEL _cmd, id info, bm::objc::NSInteger type);
} // namespace SBApplicationHooks
