#include "assertions.h"

#include "hook.h"
#include "objc/bridge.h"
#include "objc/ref.h"
#include "settings.h"

#include "bm/owners.h"
#include "objc/threads.h"

#include <pthread.h>
#include <sys/types.h>

#include <vector>

using namespace bm::objc;
using namespace bm::objc::literals;

CFMutableSetRef keptAssertions;
bool idleSleepAllowed;

namespace {

bool idleSleepIsAllowed() {
  bm::objc::checkMainThread("idleSleepAllowed");
  return idleSleepAllowed;
}

// What an assertion's identifier says of it. The "Called by Brightmantle" test is made only when
// it is asked for, as the tests stop at the first that holds.
struct IdentifierTests {
  bool backgroundTask = false;           // exactly "UIKitBackgroundCompletionTask"
  bool calledBy = false;                 // begins with "Called by "
  signed char calledByBrightmantle = -1; // begins with "Called by Brightmantle"; -1 not yet asked
};

IdentifierTests testIdentifier(id identifier) {
  IdentifierTests tests;
  tests.backgroundTask = send<BOOL>(identifier, "isEqualToString:"_sel,
                                    constantString<"UIKitBackgroundCompletionTask">());
  tests.calledBy = send<BOOL>(identifier, "hasPrefix:"_sel, constantString<"Called by ">());
  return tests;
}

bool calledByBrightmantle(id identifier, IdentifierTests &tests) {
  if (tests.calledByBrightmantle < 0)
    tests.calledByBrightmantle =
        send<BOOL>(identifier, "hasPrefix:"_sel, constantString<"Called by Brightmantle">());
  return tests.calledByBrightmantle;
}

// The host hands the same identifier objects to the replacements again and again, so the last
// identifier tested and its answers are kept: an immutable copy of it (for an immutable string,
// the string itself), and the tests that copy answered. An identifier that is that same object,
// or a string equal to it, answers the same tests alike, so they are not made again. Owned by the
// thread that made the set of kept assertions (the initializer's: the main thread, where the host
// asks its assertions); other threads test afresh. The copy is released when replaced; the last
// one is kept for the life of the process, never released while exit handlers run.
bool rememberingThreadKnown = false;
pthread_t rememberingThread;
struct RememberedIdentifier {
  Ref<> copy;
  IdentifierTests tests;
};
RememberedIdentifier &remembered() {
  static auto *kept = new RememberedIdentifier();
  return *kept;
}

// The identifier's tests, from the remembered ones when they apply. A nil identifier answers no
// to every test, as the remembered nil does.
IdentifierTests identifierTests(id identifier) {
  if (!rememberingThreadKnown || !pthread_equal(pthread_self(), rememberingThread))
    return testIdentifier(identifier);
  RememberedIdentifier &kept = remembered();
  if (identifier == kept.copy.get() ||
      send<BOOL>(identifier, "isEqualToString:"_sel, kept.copy.get()))
    return kept.tests;
  const IdentifierTests tests = testIdentifier(identifier);
  kept.copy = Ref<>::adopt(send<id>(identifier, "copy"_sel));
  kept.tests = tests;
  return tests;
}

bool isBackgroundTask(id assertion) {
  return identifierTests(send<id>(assertion, "identifier"_sel)).backgroundTask;
}

// backboardd's record of the process that owns the assertion, or nil.
id owningProcess(id assertion) {
  return send<id>(lookUpClass<"BKProcess">(), "processForPid:"_sel,
                  send<pid_t>(assertion, "ownerPID"_sel));
}

// SpringBoard's application that owns the assertion, or nil.
id owningApplication(id assertion) {
  id controller = send<id>(lookUpClass<"SBApplicationController">(), "sharedInstance"_sel);
  return send<id>(controller, "applicationWithPid:"_sel, send<pid_t>(assertion, "ownerPID"_sel));
}

void keep(id assertion) {
  bm::objc::checkMainThread("keptAssertions");
  if (keptAssertions)
    CFSetAddValue(keptAssertions, assertion);
}

void forget(id assertion) {
  bm::objc::checkMainThread("keptAssertions");
  if (keptAssertions && CFSetContainsValue(keptAssertions, assertion))
    CFSetRemoveValue(keptAssertions, assertion);
}

// Sets the flag first, so that the host's calls back into the replacements see it, then tells
// every kept assertion, in the set's own order. The members are taken out first into a plain
// array: changes to the set while the host handles the setters do not disturb the walk, and
// taking them costs no hashing, unlike a copy of the set.
void setIdleSleepAllowed(bool allowed) {
  bm::objc::checkMainThread("keptAssertions");
  bm::objc::checkMainThread("idleSleepAllowed");
  idleSleepAllowed = allowed;
  if (!keptAssertions)
    return;
  const CFIndex count = CFSetGetCount(keptAssertions);
  if (count <= 0)
    return;
  std::vector<const void *> snapshot(static_cast<size_t>(count));
  CFSetGetValues(keptAssertions, snapshot.data());
  for (const void *value : snapshot) {
    id assertion = toID(value);
    if (kCFCoreFoundationVersionNumber >= kCFCoreFoundationVersionNumber_iOS_6_0)
      send(assertion, "setAllowIdleSleepOverrideEnabled:"_sel, BOOL(allowed));
    send(assertion, "setPreventIdleSleep:"_sel, BOOL(!allowed));
  }
}

} // namespace

extern "C" {

CFMutableSetRef createKeptAssertions(void) {
  rememberingThread = pthread_self();
  rememberingThreadKnown = true;
  CFSetCallBacks callBacks = kCFTypeSetCallBacks;
  callBacks.retain = nullptr;
  callBacks.release = nullptr;
  return CFSetCreateMutable(kCFAllocatorDefault, 0, &callBacks);
}

void allowIdleSleepForKeptAssertions(void) { setIdleSleepAllowed(true); }
void preventIdleSleepForKeptAssertions(void) { setIdleSleepAllowed(false); }

} // extern "C"

namespace BKProcessAssertionHooks {

BOOL isTimeLimited(id self, SEL _cmd) {
  AutoreleasePool pool;
  id processName = send<id>(owningProcess(self), "name"_sel);
  if (!Settings->Enabled)
    return Hook<isTimeLimited>::previous(self, _cmd);
  id identifier = send<id>(self, "identifier"_sel);
  IdentifierTests tests = identifierTests(identifier);
  // Both "Called by " forms begin with "Called by ": most assertions are answered by that test
  // alone, without making the joined text.
  const bool qualifies =
      tests.backgroundTask ||
      (tests.calledBy && ((send<NSUInteger>(processName, "length"_sel) > 0 &&
                           send<BOOL>(identifier, "hasPrefix:"_sel,
                                      send<id>(constantString<"Called by ">(),
                                               "stringByAppendingString:"_sel, processName))) ||
                          calledByBrightmantle(identifier, tests)));
  if (!qualifies)
    return Hook<isTimeLimited>::previous(self, _cmd);
  id eventPortName = send<id>(owningProcess(self), "eventPortName"_sel);
  if (!eventPortName || !enabledFor("BMEnable-", eventPortName))
    return Hook<isTimeLimited>::previous(self, _cmd);
  keep(self);
  return NO;
}

BOOL shouldReallyPreventIdleSleep(id self, SEL _cmd) {
  AutoreleasePool pool;
  if (!Settings->Enabled || !isBackgroundTask(self))
    return Hook<shouldReallyPreventIdleSleep>::previous(self, _cmd);
  id eventPortName = send<id>(owningProcess(self), "eventPortName"_sel);
  if (!eventPortName)
    return Hook<shouldReallyPreventIdleSleep>::previous(self, _cmd);
  if (enabledFor("BMImmediatelyIdleSleepEnable-", eventPortName))
    return NO;
  if (enabledFor("BMEnable-", eventPortName) && idleSleepIsAllowed())
    return NO;
  return Hook<shouldReallyPreventIdleSleep>::previous(self, _cmd);
}

void dealloc(id self, SEL _cmd) {
  forget(self);
  Hook<dealloc>::previous(self, _cmd);
}

} // namespace BKProcessAssertionHooks

namespace SBProcessAssertionHooks {

void nts_setPreventIdleSleep(id self, SEL _cmd, BOOL prevent) {
  AutoreleasePool pool;
  if (Settings->Enabled && isBackgroundTask(self)) {
    if (id bundleIdentifier = send<id>(owningApplication(self), "bundleIdentifier"_sel)) {
      if (enabledFor("BMImmediatelyIdleSleepEnable-", bundleIdentifier))
        prevent = NO;
      else if (enabledFor("BMEnable-", bundleIdentifier) && idleSleepIsAllowed())
        prevent = NO;
    }
  }
  Hook<nts_setPreventIdleSleep>::previous(self, _cmd, prevent);
}

BOOL isTimeLimited(id self, SEL _cmd) {
  AutoreleasePool pool;
  if (!Settings->Enabled || !isBackgroundTask(self))
    return Hook<isTimeLimited>::previous(self, _cmd);
  id bundleIdentifier = send<id>(owningApplication(self), "bundleIdentifier"_sel);
  if (!bundleIdentifier || !enabledFor("BMEnable-", bundleIdentifier))
    return Hook<isTimeLimited>::previous(self, _cmd);
  keep(self);
  return NO;
}

void dealloc(id self, SEL _cmd) {
  forget(self);
  Hook<dealloc>::previous(self, _cmd);
}

} // namespace SBProcessAssertionHooks
