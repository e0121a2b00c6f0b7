// UIApplication: the application object of an application process, its background tasks (kept
// by the owner of the process assertions) and its moves between foreground and background
// (ordered by SpringBoard).
#include "bm/application.h"

#include "bm/host_channel.h"
#include "bm/host_protocol.h"
#include "bm/owners.h"
#include "bm/timeline.h"
#include "objc/bridge.h"
#include "uikit.h"

#include <Block.h>
#include <CoreFoundation/CoreFoundation.h>
#include <UIKit/UIKit.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

using namespace bm::objc;
using namespace bm::objc::literals;

// Nil until registerApplicationClasses sets it; the retain there keeps the string for the life of
// the process.
id UILocalNotificationDefaultSoundName;

namespace bm::platform {

namespace {

using ExpirationHandler = void (^)(void);

// The state of the one application of this process, shared by the method functions, the message
// handler and the launch code. The functions reach it through application(), which is why many of
// them ignore their self.
struct Application {
  Ref<> object;
  Ref<> delegate;
  std::string bundleIdentifier;
  mach_port_t port = 0;
  bool active = false;
  // The background tasks: begun on the main thread, ended on any thread (the platform allows
  // endBackgroundTask: from anywhere), so both are guarded by taskLock.
  std::mutex taskLock;
  // Starts at 1, so that 0, UIKit's invalid task, is not handed out. Numbers are not used again,
  // so a late expiry cannot hit a newer task.
  NSUInteger nextTask = 1;
  // A task begun without a handler has an entry with a null block, since it is the entry that
  // marks the task as running.
  std::map<NSUInteger, ExpirationHandler> tasks; // copied blocks
};

// Made on first use and never destroyed, so a thread still running at exit does not meet a
// destroyed mutex or map.
Application &application() {
  static auto *app = new Application();
  return *app;
}

// Joins the parts with single spaces, the form of the message texts sent below: {"812", "3"}
// becomes "812 3".
std::string words(std::initializer_list<std::string> parts) {
  std::string text;
  for (const std::string &part : parts)
    text += (text.empty() ? "" : " ") + part;
  return text;
}

void report(const char *event) { reportEvent(event, {{"id", application().bundleIdentifier}}); }

// Without a delegate the application object takes its place, so a subclass of UIApplication can
// implement the delegate methods itself.
id delegate() {
  return application().delegate ? application().delegate.get() : application().object.get();
}

// The delegate methods are optional, and one that is not implemented is skipped. The application
// object is passed as the only argument, so the selector has to take exactly one.
void tellDelegate(const char *selectorName) {
  id delegate = bm::platform::delegate();
  SEL sel = sel_registerName(selectorName);
  if (responds(delegate, sel))
    send(delegate, sel, application().object.get());
}

// Tells the owner of the process assertions of this process and, for an owner that has just
// started, of its background tasks, which begin anew there.
void checkInWithAssertionOwner(bool withTasks) {
  Application &app = application();
  // The process's name is its executable's, as the platform's process records have it.
  const std::string name =
      utf8(send<id>(send<id>("NSProcessInfo"_cls, "processInfo"_sel), "processName"_sel));
  sendHostMessage(kAssertionService, kProcessCheckIn,
                  words({std::to_string(getpid()), app.bundleIdentifier, name}), app.port);
  if (!withTasks)
    return;
  std::vector<NSUInteger> tasks;
  {
    std::lock_guard<std::mutex> lock(app.taskLock);
    for (const auto &entry : app.tasks)
      tasks.push_back(entry.first);
  }
  for (const NSUInteger task : tasks) {
    report("app.task.begin");
    sendHostMessage(kAssertionService, kTaskBegin,
                    words({std::to_string(getpid()), std::to_string(task)}), app.port);
  }
  reassertProcessAssertions();
}

// Before iOS 7 an application in the background may suspend itself when it has only events to
// wait for; it asks itself a second after it left the front.
void askToSuspendForEventsOnly() {
  if (kCFCoreFoundationVersionNumber < kCFCoreFoundationVersionNumber_iOS_7_0 &&
      responds(application().object.get(), "_suspendForEventsOnly:"_sel))
    send(application().object.get(), "performSelector:withObject:afterDelay:"_sel,
         "bm_suspendIfOnlyWaitingForEvents"_sel, nil, 1.0);
}

// Runs a second after the move to the background. The application may have come back to the front
// by then, so active is looked at again before the application's own answer decides.
void suspendIfOnlyWaitingForEvents(id self, SEL) {
  if (application().active || !send<BOOL>(self, "_suspendForEventsOnly:"_sel, BOOL(YES)))
    return;
  // Reported first, because SIGSTOP stops the whole process inside raise until a SIGCONT arrives.
  report("app.suspend");
  ::raise(SIGSTOP);
}

void handle(const HostMessage &message) {
  AutoreleasePool pool;
  const SendRight port(message.port);
  Application &app = application();
  switch (message.id) {
  case kEnterBackground:
    if (!app.active)
      return;
    app.active = false;
    report("app.background");
    tellDelegate("applicationDidEnterBackground:");
    askToSuspendForEventsOnly();
    break;
  case kBecomeActive:
    if (app.active)
      return;
    app.active = true;
    // Back from a suspension, the application is running again.
    checkInWithAssertionOwner(false);
    endRequestedAssertions();
    report("app.active");
    tellDelegate("applicationDidBecomeActive:");
    break;
  case kTaskExpired: {
    const NSUInteger task = std::strtoul(message.text.c_str(), nullptr, 10);
    // The handler runs outside the lock, on a copy of its own: it may end the task itself.
    ExpirationHandler handler = nullptr;
    bool ofATask = false;
    {
      std::lock_guard<std::mutex> lock(app.taskLock);
      auto found = app.tasks.find(task);
      ofATask = found != app.tasks.end();
      if (ofATask && found->second)
        handler = Block_copy(found->second);
    }
    // Not a task's: one of the application's own assertions, taken back.
    if (!ofATask) {
      processAssertionTakenBack(task);
      break;
    }
    report("app.task.expire");
    if (handler) {
      handler();
      Block_release(handler);
    }
    break;
  }
  case kAssertionAnswer:
    processAssertionAnswered(message.text);
    break;
  case kTakeAssertion:
    takeRequestedAssertion(message.text);
    break;
  default:
    break;
  }
}

void ownerStarted(CFNotificationCenterRef, void *, CFStringRef, const void *, CFDictionaryRef) {
  checkInWithAssertionOwner(true);
}

// Nil until a first application object has been initialised.
id sharedApplication(id, SEL) { return application().object.get(); }

// The first application object made is the process's shared one from its init on.
id initApplication(id self, SEL _cmd) {
  // The lookup starts above UIApplication, not above the class of self. For an instance of a
  // subclass the latter would find this same function again and never end.
  self = sendSuper<id>(self, "UIApplication"_cls, _cmd);
  if (self && !application().object)
    application().object = Ref<>::retain(self);
  return self;
}
id delegateOf(id, SEL) { return delegate(); }
// Setting nil brings the application object back as its own delegate.
void setDelegate(id, SEL, id delegate) { application().delegate = Ref<>::retain(delegate); }
// 0 is UIApplicationStateActive and 2 is UIApplicationStateBackground; the inactive state, 1, is
// not answered.
NSInteger applicationState(id, SEL) { return application().active ? 0 : 2; }

// The task is stored before its owner is told of it, so an expiry that comes back at once finds
// the entry.
NSUInteger beginBackgroundTask(id, SEL, ExpirationHandler handler) {
  Application &app = application();
  NSUInteger task;
  {
    std::lock_guard<std::mutex> lock(app.taskLock);
    task = app.nextTask++;
    // A block may live on the caller's stack, so a copy is kept that outlives this call.
    // endBackgroundTask releases it.
    app.tasks[task] = handler ? ExpirationHandler(Block_copy(handler)) : ExpirationHandler{};
  }
  report("app.task.begin");
  sendHostMessage(kAssertionService, kTaskBegin,
                  words({std::to_string(getpid()), std::to_string(task)}), app.port);
  return task;
}

// An unknown or already ended task is passed over, so a second call with the same number neither
// releases the block again nor sends another message.
void endBackgroundTask(id, SEL, NSUInteger task) {
  Application &app = application();
  ExpirationHandler handler = nullptr;
  {
    std::lock_guard<std::mutex> lock(app.taskLock);
    auto found = app.tasks.find(task);
    if (found == app.tasks.end())
      return;
    // The map's reference moves here and is released outside the lock. Releasing a block can
    // destroy what it captured, and code run by that may begin or end a task, which would deadlock
    // on taskLock.
    handler = found->second;
    app.tasks.erase(found);
  }
  if (handler)
    Block_release(handler);
  report("app.task.end");
  sendHostMessage(kAssertionService, kTaskEnd,
                  words({std::to_string(getpid()), std::to_string(task)}));
}

} // namespace

NSUInteger newTaskNumber() {
  Application &app = application();
  std::lock_guard<std::mutex> lock(app.taskLock);
  return app.nextTask++;
}

mach_port_t applicationPort() { return application().port; }

namespace {

// The platform answers yes for a scheme that an installed application handles: the web's, and
// those of the built-in Mail, Phone and Messages. Which others (those of applications from the
// store) it accepts depends on what is installed, and is not known here: none.
BOOL canOpenURL(id, SEL, id url) {
  const std::string scheme = utf8(send<id>(send<id>(url, "scheme"_sel), "lowercaseString"_sel));
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel" ||
         scheme == "sms";
}

struct NotificationData {
  Ref<> alertBody, alertAction, soundName, timeZone;
};
// Holds the fields of each notification, found by its object; the class is tied to it through
// state() at registration.
State<NotificationData> notificationState;

// The member pointer is a template argument, so each field gets a plain function of its own that
// can serve as a method implementation.
template <Ref<> NotificationData::*Field> id notificationField(id self, SEL) {
  return (notificationState.of(self).*Field).get();
}
// Retains the value and makes no copy, so a mutable string changed afterwards changes the
// notification too.
template <Ref<> NotificationData::*Field> void setNotificationField(id self, SEL, id value) {
  notificationState.of(self).*Field = Ref<>::retain(value);
}

// Nothing is displayed here: the notification becomes an event of the timeline. Its fields are
// read by message, so getters overridden in a subclass count.
void presentLocalNotificationNow(id, SEL, id notification) {
  reportEvent("notification", {{"body", utf8(send<id>(notification, "alertBody"_sel))},
                               {"action", utf8(send<id>(notification, "alertAction"_sel))},
                               {"sound", utf8(send<id>(notification, "soundName"_sel))}});
}

} // namespace

// Has to run before UIApplication or UILocalNotification is looked up by name, and after NSObject
// exists.
void registerApplicationClasses() {
  AutoreleasePool pool;
  UILocalNotificationDefaultSoundName =
      send<id>(nsstring("UILocalNotificationDefaultSoundName"), "retain"_sel);
  // Each type string must agree with its function: "Q@:@?" is an unsigned 64-bit result, then
  // self, the selector and a block.
  ClassBuilder("UIApplication", "NSObject"_cls)
      .classMethod("sharedApplication", "@@:", sharedApplication)
      .method("init", "@@:", initApplication)
      .method("delegate", "@@:", delegateOf)
      .method("setDelegate:", "v@:@", setDelegate)
      .method("applicationState", "q@:", applicationState)
      .method("beginBackgroundTaskWithExpirationHandler:", "Q@:@?", beginBackgroundTask)
      .method("endBackgroundTask:", "v@:Q", endBackgroundTask)
      .method("canOpenURL:", "C@:@", canOpenURL)
      .method("presentLocalNotificationNow:", "v@:@", presentLocalNotificationNow)
      .method("bm_suspendIfOnlyWaitingForEvents", "v@:", suspendIfOnlyWaitingForEvents)
      .registerClass();
  ClassBuilder("UILocalNotification", "NSObject"_cls)
      .method("alertBody", "@@:", notificationField<&NotificationData::alertBody>)
      .method("setAlertBody:", "v@:@", setNotificationField<&NotificationData::alertBody>)
      .method("alertAction", "@@:", notificationField<&NotificationData::alertAction>)
      .method("setAlertAction:", "v@:@", setNotificationField<&NotificationData::alertAction>)
      .method("soundName", "@@:", notificationField<&NotificationData::soundName>)
      .method("setSoundName:", "v@:@", setNotificationField<&NotificationData::soundName>)
      .method("timeZone", "@@:", notificationField<&NotificationData::timeZone>)
      .method("setTimeZone:", "v@:@", setNotificationField<&NotificationData::timeZone>)
      .state(notificationState)
      .registerClass();
}

id makeSharedApplication(const char *principalClassName) {
  Application &app = application();
  app.bundleIdentifier =
      utf8(send<id>(send<id>("NSBundle"_cls, "mainBundle"_sel), "bundleIdentifier"_sel));
  // During init, initApplication already stores a retained reference to the object. Assigning the
  // adopted one from alloc releases that, so a single reference remains.
  if (!app.object)
    app.object = Ref<>::adopt(
        send<id>(send<id>(objc_getClass(principalClassName), "alloc"_sel), "init"_sel));
  return app.object.get();
}

void runApplication(const char *delegateClassName, const char *principalClassName) {
  // The application ends with SpringBoard, which started it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1)
    std::exit(0);
  AutoreleasePool pool;
  Application &app = application();
  app.bundleIdentifier =
      utf8(send<id>(send<id>("NSBundle"_cls, "mainBundle"_sel), "bundleIdentifier"_sel));
  makeSharedApplication(principalClassName);
  if (delegateClassName)
    app.delegate =
        Ref<>::adopt(send<id>(send<id>(objc_getClass(delegateClassName), "alloc"_sel), "init"_sel));
  app.port = openHostPort(handle);
  registerProcessAssertionClass();
  CFNotificationCenterAddObserver(CFNotificationCenterGetDarwinNotifyCenter(), nullptr,
                                  ownerStarted, CFSTR("com.apple.assertiond.started"), nullptr,
                                  CFNotificationSuspensionBehaviorCoalesce);
  sendHostMessage(kApplicationService, kApplicationCheckIn,
                  words({std::to_string(getpid()), app.bundleIdentifier}), app.port);
  checkInWithAssertionOwner(false);

  const char *mode = std::getenv(kLaunchModeVariable);
  const bool background = mode && std::string(mode) == "background";
  if (responds(delegate(), "application:didFinishLaunchingWithOptions:"_sel))
    send<BOOL>(delegate(), "application:didFinishLaunchingWithOptions:"_sel, app.object.get(), nil);
  else
    tellDelegate("applicationDidFinishLaunching:");
  if (background) {
    report("app.background");
    tellDelegate("applicationDidEnterBackground:");
    askToSuspendForEventsOnly();
  } else {
    app.active = true;
    report("app.active");
    tellDelegate("applicationDidBecomeActive:");
  }
  id runLoop = send<id>("NSRunLoop"_cls, "currentRunLoop"_sel);
  for (;;) {
    AutoreleasePool iteration;
    send(runLoop, "runUntilDate:"_sel, send<id>("NSDate"_cls, "distantFuture"_sel));
  }
}

} // namespace bm::platform
