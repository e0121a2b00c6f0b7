/*
 * Builds the SpringBoard classes at run time: registerClasses binds the plain functions above it
 * to class and selector names, and leaves some classes and methods out on older platform versions.
 * Each object's data sits beside it in a State, reached with of(self), so a method starts by
 * looking up its own record. Changes are made first and reported afterwards, to the call observer
 * and for some events to the timeline. Where one method leads to another it mostly sends a message
 * instead of calling the function, so a replaced implementation takes part.
 */
#include "springboard/classes.h"

#include "assertion.h"
#include "bm/device_folder.h"
#include "bm/host_channel.h"
#include "bm/host_protocol.h"
#include "bm/timeline.h"

#include "observer.h"
#include <CoreFoundation/CoreFoundation.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace bm::hosts::springboard {

namespace {

struct ApplicationData {
  Ref<> bundleIdentifier;
  Ref<> displayName;
  // Zero means not running; setPid: fills it in and didExitWithInfo:type: clears it, while the
  // record itself stays.
  pid_t pid = 0;
};
State<ApplicationData> applicationState;

// Both strings are copied, so a mutable string changed later by the caller does not alter the
// application. A copy comes back already owned, which is why it is adopted and not retained a
// second time.
id initWithBundleIdentifier(id self, SEL, id bundleIdentifier, id displayName) {
  self = sendSuper<id>(self, "SBApplication"_cls, "init"_sel);
  if (!self)
    return nil;
  ApplicationData &data = applicationState.of(self);
  data.bundleIdentifier = Ref<>::adopt(send<id>(bundleIdentifier, "copy"_sel));
  data.displayName = Ref<>::adopt(send<id>(displayName, "copy"_sel));
  return self;
}

id bundleIdentifier(id self, SEL) { return applicationState.of(self).bundleIdentifier.get(); }
id displayName(id self, SEL) { return applicationState.of(self).displayName.get(); }
pid_t applicationPid(id self, SEL) { return applicationState.of(self).pid; }
void setPid(id self, SEL, pid_t pid) { applicationState.of(self).pid = pid; }
// Derived from the pid, not stored, so the two cannot disagree: pid 412 gives YES, pid 0 gives NO.
BOOL isRunning(id self, SEL) { return applicationState.of(self).pid > 0; }

// The application's process has ended.
void didExitWithInfo(id self, SEL, id, NSInteger type) {
  ApplicationData &data = applicationState.of(self);
  // Cleared before the reports go out, so an observer that asks isRunning from its callback
  // already gets NO. The bundle identifier is kept, and the application can still be found by it
  // and launched again.
  data.pid = 0;
  platform::reportEvent("app.exit", {{"id", utf8(data.bundleIdentifier.get())}});
  observeCall(self, "didExitWithInfo:type:", type);
}

// Few applications launch at boot on their own (none of the device's).
BOOL shouldAutoLaunchOnBootOrInstall(id self, SEL) {
  observeCall(self, "shouldAutoLaunchOnBootOrInstall");
  return NO;
}

// Reports itself before asking, so an observer sees this call first and
// shouldAutoLaunchOnBootOrInstall second. With the built-in answer NO it ends there.
void autoLaunchIfNecessaryOnBootOrInstall(id self, SEL, BOOL bootOrInstall) {
  observeCall(self, "autoLaunchIfNecessaryOnBootOrInstall:", bootOrInstall);
  // The question is sent as a message, so an implementation put in place of
  // shouldAutoLaunchOnBootOrInstall decides. One that answers YES leads to a launch only while the
  // pid is 0, which keeps a running application from being started twice.
  if (!send<BOOL>(self, "shouldAutoLaunchOnBootOrInstall"_sel) || isRunning(self, nullptr))
    return;
  // Suspended: the application is started without being brought to the front.
  send<BOOL>(send<id>("UIApplication"_cls, "sharedApplication"_sel),
             "launchApplicationWithIdentifier:suspended:"_sel,
             applicationState.of(self).bundleIdentifier.get(), BOOL(YES));
}

struct ControllerData {
  // Guards the list below, not the data of the applications in it.
  std::mutex lock;
  std::vector<Ref<>> applications;
};
State<ControllerData> controllerState;

// The one object of a class (Name), made at first use and kept.
template <const char *Name> id sharedObject(id cls, SEL) {
  // Each Name makes its own instantiation and so its own static; without the parameter every class
  // using this function would share one object. The language runs the initialiser once even when
  // threads race to it. The alloc reference is not given up, so the object lasts as long as the
  // process.
  static id shared = send<id>(send<id>(cls, "alloc"_sel), "init"_sel);
  return shared;
}
constexpr char kApplicationController[] = "SBApplicationController";

void addApplication(id self, SEL, id application) {
  ControllerData &data = controllerState.of(self);
  std::lock_guard guard(data.lock);
  // The list holds a reference of its own, so the caller may release the application afterwards.
  // Duplicates are not filtered; a search returns the one added first.
  data.applications.push_back(Ref<>::retain(application));
}

// Goes through the list in the order of adding and returns the first match, or nil. The test runs
// with the lock held and the mutex is not recursive, so it must not call back into the controller.
// The result is not retained for the caller; it lives on the list's reference.
template <class Matches> id findApplication(id controller, Matches matches) {
  ControllerData &data = controllerState.of(controller);
  std::lock_guard guard(data.lock);
  for (const Ref<> &application : data.applications)
    if (matches(applicationState.of(application.get())))
      return application.get();
  return nil;
}

// Every application is compared, the ones not running (pid 0) too: whether the platform's search
// passes over those, or what pid it gives them, is not known, so a caller that asks for pid 0 (a
// message without a sender, say) gets one here and must not take it for its sender.
id applicationWithPid(id self, SEL, pid_t pid) {
  return findApplication(self, [pid](const ApplicationData &data) { return data.pid == pid; });
}

id applicationWithDisplayIdentifier(id self, SEL, id identifier) {
  // Compares the text, not the pointer, so an equal string from anywhere finds the application.
  // Case counts.
  return findApplication(self, [identifier](const ApplicationData &data) {
    return send<BOOL>(data.bundleIdentifier.get(), "isEqualToString:"_sel, identifier) != 0;
  });
}

// The common assertion record plus a lock that setPreventIdleSleep: holds while the flag changes.
struct ProcessAssertionData : AssertionData {
  std::mutex lock;
};
State<ProcessAssertionData> assertionState;

id initWithOwnerPID(id self, SEL, pid_t pid, id identifier) {
  self = sendSuper<id>(self, "SBProcessAssertion"_cls, "init"_sel);
  if (!self)
    return nil;
  ProcessAssertionData &data = assertionState.of(self);
  data.self = self;
  // Owner and identifier are filled in before the message below, so whoever watches the flag being
  // set can already read both.
  data.ownerPID = pid;
  data.identifier = Ref<>::adopt(send<id>(identifier, "copy"_sel));
  // A task assertion prevents idle sleep from its creation. Going through the setter takes the
  // lock and reports the change as for a later call; other assertions start without any such
  // report.
  if (isTaskAssertion(identifier))
    send(self, "setPreventIdleSleep:"_sel, BOOL(YES));
  return self;
}

id identifier(id self, SEL) { return assertionState.of(self).identifier.get(); }
pid_t ownerPID(id self, SEL) { return assertionState.of(self).ownerPID; }
BOOL isTimeLimited(id self, SEL) {
  // Worked out from the identifier at each call, by the same test that init uses, so nothing has
  // to be kept in step.
  return isTaskAssertion(assertionState.of(self).identifier.get());
}
BOOL preventsIdleSleep(id self, SEL) { return assertionState.of(self).preventIdleSleep; }

void setPreventIdleSleep(id self, SEL, BOOL prevent) {
  // Held across the message, so nts_setPreventIdleSleep: and the observer it calls run under it.
  // Calling setPreventIdleSleep: on the same assertion from there would wait for itself forever;
  // code already inside must use the nts_ method.
  std::lock_guard guard(assertionState.of(self).lock);
  send(self, "nts_setPreventIdleSleep:"_sel, prevent);
}

// Called with the assertion's lock held.
void ntsSetPreventIdleSleep(id self, SEL, BOOL prevent) {
  assertionState.of(self).preventIdleSleep = prevent;
  observeCall(self, "nts_setPreventIdleSleep:", prevent);
}

constexpr char kLockScreenManager[] = "SBLockScreenManager";
constexpr char kAwayController[] = "SBAwayController";
constexpr char kBacklightController[] = "SBBacklightController";

// One layout for two separate states: locking through SBLockScreenManager leaves
// SBAwayController's flag as it was, and the other way round.
struct LockData {
  bool locked = false;
};
State<LockData> lockScreenState;
State<LockData> awayState;

void lockUIFromSource(id self, SEL, int, id) {
  // Set before the notification is sent, so a handler that asks isUILocked gets the new answer.
  // The source and the options have no effect.
  lockScreenState.of(self).locked = true;
  send(self, "_postLockCompletedNotification:"_sel, BOOL(YES));
}

void unlockUIFromSource(id self, SEL, int, id) {
  lockScreenState.of(self).locked = false;
  // The same notification serves both directions, and its argument tells them apart: YES after
  // locking, NO after unlocking.
  send(self, "_postLockCompletedNotification:"_sel, BOOL(NO));
}

BOOL isUILocked(id self, SEL) { return lockScreenState.of(self).locked; }

void postLockCompletedNotification(id self, SEL, BOOL locked) {
  observeCall(self, "_postLockCompletedNotification:", locked);
}

void awayLock(id self, SEL) {
  awayState.of(self).locked = true;
  observeCall(self, "lock");
}

// The observer learns of this unlock as _disablePluginControllersForUnlock, not under this
// method's name. The flag is cleared first, so isLocked answers NO by then; the sound argument is
// ignored.
void unlockWithSound(id self, SEL, BOOL) {
  awayState.of(self).locked = false;
  send(self, "_disablePluginControllersForUnlock"_sel);
}

void disablePluginControllersForUnlock(id self, SEL) {
  observeCall(self, "_disablePluginControllersForUnlock");
}

BOOL awayIsLocked(id self, SEL) { return awayState.of(self).locked; }

// Lets the device sleep now if nothing keeps it awake: the owner of the assertions decides. The
// timeline says which controller was asked (SBAwayController's own before iOS 7,
// SBBacklightController's from iOS 7 on).
void allowIdleSleep(id self, SEL) {
  observeCall(self, "allowIdleSleep");
  // Two classes share this function, so the name comes from the receiver's class at run time.
  platform::reportEvent("idlesleep.allow", {{"via", object_getClassName(self)}});
  // Only a request with an empty text: the decision is made by the service that receives it, and
  // the caller is told nothing of the outcome.
  platform::sendHostMessage(platform::kAssertionService, platform::kAllowIdleSleep, "");
}

// Bulletins: what a banner shows, set field by field.
struct BulletinData {
  // Keyed by the property's name, compared as text; a field that was not set has no entry.
  std::map<std::string, Ref<>> fields;
  bool clearable = false;
};
State<BulletinData> bulletinState;

// One setter for each field name. The value is retained, not copied, so a mutable string changed
// later changes the bulletin too. The observer is given the field's name, such as "title", not the
// selector "setTitle:".
template <const char *Field> void setBulletinField(id self, SEL, id value) {
  bulletinState.of(self).fields[Field] = Ref<>::retain(value);
  observeCall(self, Field);
}
template <const char *Field> id bulletinField(id self, SEL) {
  auto &fields = bulletinState.of(self).fields;
  // Looked up with find, because the map's [] would add an empty entry on a mere read. A field not
  // set yet reads as nil.
  auto found = fields.find(Field);
  return found == fields.end() ? nil : found->second.get();
}
// Named arrays, since a string literal cannot be a template argument. The same text serves as the
// map's key and the observer's call name, and showBanner's words must match the getters'
// selectors.
constexpr char kTitle[] = "title", kMessage[] = "message", kSectionID[] = "sectionID",
               kBulletinID[] = "bulletinID", kDefaultAction[] = "defaultAction", kDate[] = "date",
               kPublisherBulletinID[] = "publisherBulletinID", kRecordID[] = "recordID",
               kLastInterruptDate[] = "lastInterruptDate";
void setClearable(id self, SEL, BOOL clearable) {
  bulletinState.of(self).clearable = clearable;
  observeCall(self, "clearable", clearable);
}
BOOL clearable(id self, SEL) { return bulletinState.of(self).clearable; }

struct ActionData {
  Ref<> launchBundleID;
};
State<ActionData> actionState;

// Returns an autoreleased action, so a caller that keeps it must retain it. The callback block is
// neither stored nor run; only a copy of the bundle identifier stays.
id actionWithLaunchBundleID(id cls, SEL, id bundleIdentifier, id) {
  id action = send<id>(send<id>(send<id>(cls, "alloc"_sel), "init"_sel), "autorelease"_sel);
  actionState.of(action).launchBundleID = Ref<>::adopt(send<id>(bundleIdentifier, "copy"_sel));
  return action;
}
id launchBundleID(id self, SEL) { return actionState.of(self).launchBundleID.get(); }

constexpr char kBannerController[] = "SBBulletinBannerController";

// The banner appears: on the device's timeline, with the method that queued it (the controller
// has both from iOS 7 on).
void showBanner(id bulletin, const char *via) {
  // Reads through the bulletin's own getters by name, not from its record, so a replaced getter
  // changes what the timeline shows.
  auto text = [&](const char *field) { return utf8(send<id>(bulletin, sel_registerName(field))); };
  platform::reportEvent("banner", {{"title", text("title")},
                                   {"message", text("message")},
                                   {"section", text("sectionID")},
                                   {"via", via}});
}
void queueBulletin(id, SEL, id bulletin) {
  showBanner(bulletin, "_queueBulletin:");
  // The object reported is the bulletin, not the controller, so an observer can read its fields.
  observeCall(bulletin, "_queueBulletin:");
}
void addBulletin(id, SEL, id, id bulletin, NSUInteger feed) {
  showBanner(bulletin, "observer:addBulletin:forFeed:");
  // The feed goes along as the argument; the method's first parameter, the observer that posts, is
  // unused.
  observeCall(bulletin, "observer:addBulletin:forFeed:", long(feed));
}

// Safari's reading list, kept in the device's files; each item added is reported.
constexpr const char *kReadingListPath = "/var/mobile/Library/Safari/ReadingList.plist";

bool isWebURL(id url) {
  const std::string scheme = utf8(send<id>(send<id>(url, "scheme"_sel), "lowercaseString"_sel));
  return scheme == "http" || scheme == "https";
}

// Adds to the reading list through the class named by via (SpringBoard has both from iOS 7 on).
BOOL addToReadingList(id url, id title, id preview, const char *via) {
  AutoreleasePool pool;
  // Tested before the disk is touched: a refused URL creates no folder, changes no file and leaves
  // no timeline event.
  if (!isWebURL(url))
    return NO;
  const std::string path = platform::devicePath(kReadingListPath);
  // Writing the array does not create missing folders, so on a fresh device the first item would
  // be lost without this.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  id items = send<id>("NSMutableArray"_cls, "arrayWithContentsOfFile:"_sel, nsstring(path));
  // The read gives nil when there is no list yet, and the first item then starts an empty one.
  if (!items)
    items = send<id>("NSMutableArray"_cls, "array"_sel);
  id item = send<id>("NSMutableDictionary"_cls, "dictionary"_sel);
  send(item, "setObject:forKey:"_sel, send<id>(url, "absoluteString"_sel), nsstring("URL"));
  // A dictionary raises an exception for a nil value, so a missing title or preview is left out as
  // a key.
  if (title)
    send(item, "setObject:forKey:"_sel, title, nsstring("title"));
  if (preview)
    send(item, "setObject:forKey:"_sel, preview, nsstring("previewText"));
  // Appended at the end without looking for the same URL: adding a page twice gives two entries.
  send(items, "addObject:"_sel, item);
  // The whole list is rewritten. Written atomically, it goes to a temporary file that then takes
  // the old one's place, so a reader does not meet half a list.
  send<BOOL>(items, "writeToFile:atomically:"_sel, nsstring(path), BOOL(YES));
  platform::reportEvent("readinglist.add", {{"url", utf8(send<id>(url, "absoluteString"_sel))},
                                            {"title", utf8(title)},
                                            {"preview", utf8(preview)},
                                            {"via", via}});
  return YES;
}

// The test that adding uses too, so a URL reported as supported is not refused for its scheme
// afterwards.
BOOL isSupportedReadingListURL(id, SEL, id url) { return isWebURL(url); }
BOOL webAddItem(id, SEL, id url, id title, id preview) {
  return addToReadingList(url, title, preview, "WebReadingList");
}
// Serves as the class's name, as the key of its shared object and as the "via" word on the
// timeline.
constexpr char kReadingList[] = "SSReadingList";
BOOL readingListAddItem(id, SEL, id url, id title, id preview, id *error) {
  // The pointer may be null. Otherwise it is set to nil whatever follows, so a refusal shows in
  // the returned NO, not in an error object.
  if (error)
    *error = nil;
  return addToReadingList(url, title, preview, kReadingList);
}

} // namespace

// The strings beside the selectors are type encodings: the result, then self (@) and the selector
// (:), then the arguments. "v@:@q" is void with an object and a 64-bit integer, and C is BOOL.
// Each must match its function's signature, because the runtime and forwarding code rely on it for
// argument sizes.
void registerClasses() {
  ClassBuilder("SBApplication", "NSObject"_cls)
      .method("initWithBundleIdentifier:displayName:", "@@:@@", initWithBundleIdentifier)
      .method("bundleIdentifier", "@@:", bundleIdentifier)
      .method("displayName", "@@:", displayName)
      .method("pid", "i@:", applicationPid)
      .method("setPid:", "v@:i", setPid)
      .method("isRunning", "C@:", isRunning)
      .method("didExitWithInfo:type:", "v@:@q", didExitWithInfo)
      .method("shouldAutoLaunchOnBootOrInstall", "C@:", shouldAutoLaunchOnBootOrInstall)
      .method("autoLaunchIfNecessaryOnBootOrInstall:", "v@:C", autoLaunchIfNecessaryOnBootOrInstall)
      .state(applicationState)
      .registerClass();
  ClassBuilder("SBApplicationController", "NSObject"_cls)
      .classMethod("sharedInstance", "@@:", sharedObject<kApplicationController>)
      .method("addApplication:", "v@:@", addApplication)
      .method("applicationWithPid:", "@@:i", applicationWithPid)
      .method("applicationWithDisplayIdentifier:", "@@:@", applicationWithDisplayIdentifier)
      .state(controllerState)
      .registerClass();
  // The nts_ method has to be registered as well, since setPreventIdleSleep: reaches it by
  // message.
  ClassBuilder("SBProcessAssertion", "NSObject"_cls)
      .method("initWithOwnerPID:identifier:", "@@:i@", initWithOwnerPID)
      .method("identifier", "@@:", identifier)
      .method("ownerPID", "i@:", ownerPID)
      .method("isTimeLimited", "C@:", isTimeLimited)
      .method("preventsIdleSleep", "C@:", preventsIdleSleep)
      .method("setPreventIdleSleep:", "v@:C", setPreventIdleSleep)
      .method("nts_setPreventIdleSleep:", "v@:C", ntsSetPreventIdleSleep)
      .state(assertionState)
      .registerClass();
  ClassBuilder("SBLockScreenManager", "NSObject"_cls)
      .classMethod("sharedInstance", "@@:", sharedObject<kLockScreenManager>)
      .method("lockUIFromSource:withOptions:", "v@:i@", lockUIFromSource)
      .method("unlockUIFromSource:withOptions:", "v@:i@", unlockUIFromSource)
      .method("isUILocked", "C@:", isUILocked)
      .method("_postLockCompletedNotification:", "v@:C", postLockCompletedNotification)
      .state(lockScreenState)
      .registerClass();
  ClassBuilder("SBAwayController", "NSObject"_cls)
      .classMethod("sharedAwayController", "@@:", sharedObject<kAwayController>)
      .method("lock", "v@:", awayLock)
      .method("unlockWithSound:", "v@:C", unlockWithSound)
      .method("_disablePluginControllersForUnlock", "v@:", disablePluginControllersForUnlock)
      .method("isLocked", "C@:", awayIsLocked)
      .method("allowIdleSleep", "v@:", allowIdleSleep)
      .state(awayState)
      .registerClass();
  // Setter and getter of a property must name the same constant, or the getter would read another
  // field. Only clearable has functions of its own, being a BOOL and not an object.
  ClassBuilder("BBBulletin", "NSObject"_cls)
      .method("setTitle:", "v@:@", setBulletinField<kTitle>)
      .method("title", "@@:", bulletinField<kTitle>)
      .method("setMessage:", "v@:@", setBulletinField<kMessage>)
      .method("message", "@@:", bulletinField<kMessage>)
      .method("setSectionID:", "v@:@", setBulletinField<kSectionID>)
      .method("sectionID", "@@:", bulletinField<kSectionID>)
      .method("setBulletinID:", "v@:@", setBulletinField<kBulletinID>)
      .method("bulletinID", "@@:", bulletinField<kBulletinID>)
      .method("setDefaultAction:", "v@:@", setBulletinField<kDefaultAction>)
      .method("defaultAction", "@@:", bulletinField<kDefaultAction>)
      .method("setDate:", "v@:@", setBulletinField<kDate>)
      .method("date", "@@:", bulletinField<kDate>)
      .method("setPublisherBulletinID:", "v@:@", setBulletinField<kPublisherBulletinID>)
      .method("publisherBulletinID", "@@:", bulletinField<kPublisherBulletinID>)
      .method("setRecordID:", "v@:@", setBulletinField<kRecordID>)
      .method("recordID", "@@:", bulletinField<kRecordID>)
      .method("setLastInterruptDate:", "v@:@", setBulletinField<kLastInterruptDate>)
      .method("lastInterruptDate", "@@:", bulletinField<kLastInterruptDate>)
      .method("setClearable:", "v@:C", setClearable)
      .method("clearable", "C@:", clearable)
      .state(bulletinState)
      .registerClass();
  // The "@?" at the end of the encoding stands for the block argument.
  ClassBuilder("BBAction", "NSObject"_cls)
      .classMethod("actionWithLaunchBundleID:callblock:", "@@:@@?", actionWithLaunchBundleID)
      .method("launchBundleID", "@@:", launchBundleID)
      .state(actionState)
      .registerClass();
  // The banner controller queues bulletins itself from iOS 7 on.
  ClassBuilder banners(kBannerController, "NSObject"_cls);
  banners.classMethod("sharedInstance", "@@:", sharedObject<kBannerController>)
      .method("observer:addBulletin:forFeed:", "v@:@@Q", addBulletin);
  // Before iOS 7 the method is missing, not idle, so a caller that checks with respondsToSelector:
  // is led to observer:addBulletin:forFeed:.
  if (kCFCoreFoundationVersionNumber >= kCFCoreFoundationVersionNumber_iOS_7_0)
    banners.method("_queueBulletin:", "v@:@", queueBulletin);
  // Comes after the version check, so that the class is complete, optional method included, when
  // it becomes visible.
  banners.registerClass();
  // The reading list: WebKit's from iOS 6 (SpringBoard loads it on every later version too),
  // SafariServices' from iOS 7.
  if (kCFCoreFoundationVersionNumber >= kCFCoreFoundationVersionNumber_iOS_6_0)
    ClassBuilder("WebReadingList", "NSObject"_cls)
        .classMethod("_isSupportedReadingListURL:", "C@:@", isSupportedReadingListURL)
        .method("addReadingListItemWithURL:title:previewText:", "C@:@@@", webAddItem)
        .registerClass();
  // By version: on iOS 5 neither reading list class exists, on iOS 6 only WebReadingList, from iOS
  // 7 both. The two write the same file, so items added through either end up in one list.
  if (kCFCoreFoundationVersionNumber >= kCFCoreFoundationVersionNumber_iOS_7_0)
    ClassBuilder(kReadingList, "NSObject"_cls)
        .classMethod("defaultReadingList", "@@:", sharedObject<kReadingList>)
        .classMethod("supportsURL:", "C@:@", isSupportedReadingListURL)
        .method("addReadingListItemWithURL:title:previewText:error:", "C@:@@@^@",
                readingListAddItem)
        .registerClass();
  // Has no state because allowIdleSleep keeps nothing on the object. It is registered on every
  // version, so its presence does not tell which iOS is running.
  ClassBuilder("SBBacklightController", "NSObject"_cls)
      .classMethod("sharedInstance", "@@:", sharedObject<kBacklightController>)
      .method("allowIdleSleep", "v@:", allowIdleSleep)
      .registerClass();
}

} // namespace bm::hosts::springboard
