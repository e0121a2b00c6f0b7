// SpringBoard: the home screen. It knows the installed applications, launches them in the
// foreground or the background and notices when they exit, locks and unlocks the device, and
// takes bmsim's commands as a person's actions. Before iOS 6 it also owns the process
// assertions.
#include "assertion_owner.h"
#include "bm/application.h"
#include "bm/device_folder.h"
#include "bm/host_channel.h"
#include "bm/host_protocol.h"
#include "bm/owners.h"
#include "bm/power.h"
#include "bm/process.h"
#include "bm/timeline.h"
#include "host.h"
#include "objc/bridge.h"
#include "springboard/classes.h"

#include <CoreFoundation/CoreFoundation.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <spawn.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Keeps one Board of which applications are installed, which are reachable by message and which is
// in front. main creates the application object, whose init loads the installed applications, then
// serves two message services and stays in the run loop. Commands reach control, which launches,
// goes home, locks, unlocks or kills; a launch records the pid and starts a watcher thread for it.
// The process itself checks in later with a port, and from then on tell can reach it. When it
// ends, the watcher passes the pid to the main thread, where exited clears the state.
extern char **environ;

using namespace bm::objc;
using namespace bm::objc::literals;
namespace platform = bm::platform;

namespace {

struct Installed {
  std::string executable; // on this machine
};

struct Board {
  std::map<std::string, Installed> installed; // by bundle identifier
  std::map<pid_t, platform::SendRight> applicationPorts;
  std::string foreground; // the application in front, empty on the home screen
  bool locked = false;
  // Sent with the lock news: the owner of the assertions holds the lock state while this port
  // lives, which is while this SpringBoard does.
  mach_port_t lockPort = MACH_PORT_NULL;
};

// Made on first use and never destroyed, so the reference stays valid for the whole life of the
// process.
Board &board() {
  static auto *state = new Board();
  return *state;
}

id applicationController() { return send<id>("SBApplicationController"_cls, "sharedInstance"_sel); }
id application(const std::string &bundle) {
  return send<id>(applicationController(), "applicationWithDisplayIdentifier:"_sel,
                  nsstring(bundle));
}

// A pid without a port is skipped silently. applicationCheckIn makes up for a kEnterBackground
// lost this way.
void tell(pid_t pid, platform::HostMessageId message) {
  auto port = board().applicationPorts.find(pid);
  if (port != board().applicationPorts.end())
    platform::sendHostMessageToPort(port->second.get(), message, "");
}

// The applications of /Applications, each an SBApplication.
void loadApplications() {
  AutoreleasePool pool;
  for (const platform::InstalledApplication &app : platform::installedApplications()) {
    board().installed[app.bundleIdentifier] = {app.executable};
    Ref<> record = Ref<>::adopt(send<id>(
        send<id>("SBApplication"_cls, "alloc"_sel), "initWithBundleIdentifier:displayName:"_sel,
        nsstring(app.bundleIdentifier), nsstring(app.displayName)));
    send(applicationController(), "addApplication:"_sel, record.get());
  }
}

// Runs on the main thread, sent by watchExit. The port is dropped before the record is looked up,
// so it goes even when no record has this pid.
void exited(id, SEL, id pidNumber) {
  AutoreleasePool pool;
  const pid_t pid = send<int>(pidNumber, "intValue"_sel);
  Board &state = board();
  if (auto port = state.applicationPorts.find(pid); port != state.applicationPorts.end()) {
    state.applicationPorts.erase(port);
  }
  id record = send<id>(applicationController(), "applicationWithPid:"_sel, pid);
  if (!record)
    return;
  // Only the end of the application in front leads back to the home screen; one that ends in the
  // background leaves foreground alone.
  if (state.foreground == utf8(send<id>(record, "bundleIdentifier"_sel)))
    state.foreground.clear();
  send(record, "didExitWithInfo:type:"_sel, nil, NSInteger(0));
}

Class exitNotifier() {
  // Watcher threads can get here at the same time; initialization of a function's static runs
  // once, so the class is registered once.
  static Class cls = ClassBuilder("BMExitNotifier", "NSObject"_cls)
                         .method("exited:", "v@:@", exited)
                         .registerClass();
  return cls;
}

// Waits for the process on a thread of its own and reports its end on the main thread.
void watchExit(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt the wait, which is then repeated. Any other failure ends the loop too
    // and is reported as an exit.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
      ;
    // Declared before the pool so that it is destroyed after it: the pool still drains on a
    // registered thread.
    ThreadRegistration registration;
    AutoreleasePool pool;
    id target = send<id>(send<id>(exitNotifier(), "alloc"_sel), "init"_sel);
    // The thread does not wait for delivery, which needs the main run loop. The pending call
    // retains its target and argument, so the release below is harmless.
    send(target, "performSelectorOnMainThread:withObject:waitUntilDone:"_sel, "exited:"_sel,
         send<id>("NSNumber"_cls, "numberWithInt:"_sel, int(pid)), BOOL(NO));
    send(target, "release"_sel);
  }).detach();
}

// Tells only the application that leaves the front; telling the one that arrives is left to the
// caller.
void bringToFront(const std::string &bundle) {
  Board &state = board();
  if (state.foreground == bundle)
    return;
  if (!state.foreground.empty())
    tell(send<pid_t>(application(state.foreground), "pid"_sel), platform::kEnterBackground);
  state.foreground = bundle;
}

// The bundle must already be in installed, since operator[] would otherwise add an entry with an
// empty executable. launchApplication checks this first.
pid_t spawn(const std::string &bundle, bool suspended) {
  const std::string &executable = board().installed[bundle].executable;
  return platform::spawnProcess({executable},
                                {std::string(platform::kLaunchModeVariable) + "=" +
                                 (suspended ? "background" : "foreground")},
                                platform::kLaunchModeVariable);
}

BOOL launchApplication(id, SEL, id identifier, BOOL suspended) {
  AutoreleasePool pool;
  const std::string bundle = utf8(identifier);
  id record = application(bundle);
  if (!record || !board().installed.contains(bundle))
    return NO;
  const pid_t running = send<pid_t>(record, "pid"_sel);
  // Already running: a background launch changes nothing and still answers YES.
  if (running > 0) {
    if (!suspended) {
      ::kill(running, SIGCONT); // back from a suspension, if it was suspended
      bringToFront(bundle);
      tell(running, platform::kBecomeActive);
    }
    return YES;
  }
  const pid_t pid = spawn(bundle, suspended);
  if (!pid)
    return NO;
  // Set before the watch starts, because exited finds the record by its pid, even for a process
  // that ends at once.
  send(record, "setPid:"_sel, pid);
  watchExit(pid);
  platform::reportEvent("app.launch",
                        {{"id", bundle}, {"mode", suspended ? "background" : "foreground"}});
  // Done only after a successful spawn, so a failed launch leaves the current application in
  // front. The new process learns its mode from its environment, not from a message.
  if (!suspended)
    bringToFront(bundle);
  return YES;
}

id springBoardInit(id self, SEL _cmd) {
  self = sendSuper<id>(self, "SpringBoard"_cls, _cmd);
  if (self)
    loadApplications();
  return self;
}

void goHome() {
  Board &state = board();
  if (state.foreground.empty())
    return;
  tell(send<pid_t>(application(state.foreground), "pid"_sel), platform::kEnterBackground);
  state.foreground.clear();
}

// Selects the class that lock and unlock talk to: 6.1 gives SBAwayController, 7.0 gives
// SBLockScreenManager.
bool lockScreenGeneration() {
  return kCFCoreFoundationVersionNumber >= kCFCoreFoundationVersionNumber_iOS_7_0;
}

// Tells the owner of the process assertions the lock state.
void tellLockState() {
  platform::sendHostMessage(platform::kAssertionService,
                            board().locked ? platform::kDeviceLocked : platform::kDeviceUnlocked,
                            "", board().lockPort);
}

// A restarted owner of the assertions learns the lock state from SpringBoard, as the
// applications check in with it again.
void assertionOwnerStarted(CFNotificationCenterRef, void *, CFStringRef, const void *,
                           CFDictionaryRef) {
  tellLockState();
}

// The platform's own lock path: the lock screen manager's (from iOS 7) or the lock controller's.
void runLockPath() {
  if (lockScreenGeneration())
    send(send<id>("SBLockScreenManager"_cls, "sharedInstance"_sel),
         "lockUIFromSource:withOptions:"_sel, 0, nil);
  else
    send(send<id>("SBAwayController"_cls, "sharedAwayController"_sel), "lock"_sel);
}

void lock() {
  Board &state = board();
  if (state.locked) {
    // The lock button pressed again on the lock screen: the device stays locked, and the
    // platform's lock path runs again, as for every lock event.
    platform::reportEvent("device.lock", {{"again", "yes"}});
    runLockPath();
    return;
  }
  goHome();
  state.locked = true;
  platform::recordDeviceLocked(true);
  platform::reportEvent("device.lock");
  tellLockState();
  runLockPath();
}

void unlock() {
  Board &state = board();
  if (!state.locked)
    return;
  state.locked = false;
  platform::recordDeviceLocked(false);
  platform::reportEvent("device.unlock");
  tellLockState();
  if (lockScreenGeneration())
    send(send<id>("SBLockScreenManager"_cls, "sharedInstance"_sel),
         "unlockUIFromSource:withOptions:"_sel, 0, nil);
  else
    send(send<id>("SBAwayController"_cls, "sharedAwayController"_sel), "unlockWithSound:"_sel,
         BOOL(NO));
}

void control(const platform::HostMessage &message) {
  AutoreleasePool pool;
  const platform::SendRight reply(message.port);
  std::istringstream words(message.text);
  std::string command, argument;
  words >> command >> argument;
  if (command == "launch") {
    send<BOOL>(send<id>("UIApplication"_cls, "sharedApplication"_sel),
               "launchApplicationWithIdentifier:suspended:"_sel, nsstring(argument), BOOL(NO));
  } else if (command == "home") {
    goHome();
  } else if (command == "lock") {
    lock();
  } else if (command == "unlock") {
    unlock();
  } else if (command == "kill") {
    if (const pid_t pid = send<pid_t>(application(argument), "pid"_sel); pid > 0)
      ::kill(pid, SIGKILL);
  } else if (command == "assertion") {
    // "assertion ID IDENTIFIER": the running application takes an assertion under the rest of
    // the line; one that does not run takes none.
    const std::streamoff at = words.tellg();
    if (at > 0 && size_t(at) < message.text.size() && message.text[size_t(at)] == ' ')
      if (const pid_t pid = send<pid_t>(application(argument), "pid"_sel); pid > 0)
        if (auto port = board().applicationPorts.find(pid); port != board().applicationPorts.end())
          platform::sendHostMessageToPort(port->second.get(), platform::kTakeAssertion,
                                          message.text.substr(size_t(at) + 1));
  }
}

void applicationCheckIn(const platform::HostMessage &message) {
  std::istringstream words(message.text);
  pid_t pid = 0;
  if (!(words >> pid) || !message.port)
    return;
  Board &state = board();
  state.applicationPorts[pid] = platform::SendRight(message.port);
  // Sent away from the front before it could be told: it is told now.
  AutoreleasePool pool;
  // Example: A is launched in front, then B before A has checked in. tell finds no port for A, but
  // at A's check-in foreground is B, so A gets kEnterBackground here. An application launched in
  // the background gets it as well.
  id record = send<id>(applicationController(), "applicationWithPid:"_sel, pid);
  if (record && utf8(send<id>(record, "bundleIdentifier"_sel)) != state.foreground)
    tell(pid, platform::kEnterBackground);
}

void registerClasses() {
  bm::hosts::springboard::registerClasses();
  ClassBuilder("SpringBoard", "UIApplication"_cls)
      .method("init", "@@:", springBoardInit)
      .method("launchApplicationWithIdentifier:suspended:", "C@:@C", launchApplication)
      .registerClass();
}

} // namespace

int main(int argc, char **argv, char **envp) {
  // Ends with the process that started it; one that ended before this line is already gone.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1)
    return 0;
  bm::hosts::startHost(argc, argv, envp, registerClasses);
  AutoreleasePool pool;
  if (kCFCoreFoundationVersionNumber < kCFCoreFoundationVersionNumber_iOS_6_0)
    bm::hosts::startAssertionOwner(bm::hosts::AssertionClass::SpringBoard);
  platform::makeSharedApplication("SpringBoard");
  platform::serveHostService(platform::kApplicationService, applicationCheckIn);
  board().lockPort = platform::openHostPort(
      [](const platform::HostMessage &message) { const platform::SendRight right(message.port); });
  if (kCFCoreFoundationVersionNumber >= kCFCoreFoundationVersionNumber_iOS_6_0)
    CFNotificationCenterAddObserver(CFNotificationCenterGetDarwinNotifyCenter(), nullptr,
                                    assertionOwnerStarted, CFSTR("com.apple.assertiond.started"),
                                    nullptr, CFNotificationSuspensionBehaviorCoalesce);
  id controller = applicationController();
  for (const auto &[bundle, installed] : board().installed)
    send(send<id>(controller, "applicationWithDisplayIdentifier:"_sel, nsstring(bundle)),
         "autoLaunchIfNecessaryOnBootOrInstall:"_sel, BOOL(YES));
  // Started again while the device is locked (the lock is the device's, which a SpringBoard
  // restart does not undo), SpringBoard comes back on its lock screen, and its lock path runs as
  // on a lock: the owner of the assertions hears of it and the lock-time timer is set. Whether
  // the phone's SpringBoard sets the timer anew is not known; the simulated device does, so that
  // a restart leaves the device sleeping PreventSleepTime after the lock screen came back.
  if (platform::devicePowerState().locked)
    lock();
  // bmsim waits for this service: SpringBoard is up.
  platform::serveHostService(platform::kControlService, control);
  id runLoop = send<id>("NSRunLoop"_cls, "currentRunLoop"_sel);
  for (;;) {
    AutoreleasePool iteration;
    send(runLoop, "runUntilDate:"_sel, send<id>("NSDate"_cls, "distantFuture"_sel));
  }
}
