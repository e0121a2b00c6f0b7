/*
 * Plain functions that become the methods of two Objective-C classes, one recording processes by
 * pid and one holding process assertions. Each object's fields live in a State, which
 * registerClasses attaches to its class. Process records sit in a map that owns them from creation
 * until invalidation or replacement, and processesLock guards it. The assertion setters store the
 * new flag and then tell the call observer.
 */
#include "backboardd/classes.h"

#include "assertion.h"
#include "observer.h"

#include <map>
#include <mutex>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace bm::hosts::backboardd {

namespace {

struct ProcessData {
  pid_t pid = 0;
  Ref<> name;
  Ref<> eventPortName;
};
State<ProcessData> processState;

// The processes backboardd knows, by pid; each record is held here until it is invalidated.
std::mutex processesLock;
std::map<pid_t, id> &processes() {
  // Allocated once and never deleted, so no destructor at exit takes the map from a thread still
  // using it.
  static auto *known = new std::map<pid_t, id>();
  return *known;
}

id processWithPID(id cls, SEL, pid_t pid, id name, id eventPortName) {
  // The reference from alloc goes to the map and the caller gets none of its own, so it must
  // retain a record it keeps past invalidation.
  id process = send<id>(send<id>(cls, "alloc"_sel), "init"_sel);
  ProcessData &data = processState.of(process);
  data.pid = pid;
  data.name = Ref<>::adopt(send<id>(name, "copy"_sel));
  data.eventPortName = Ref<>::adopt(send<id>(eventPortName, "copy"_sel));
  std::lock_guard guard(processesLock);
  auto [entry, added] = processes().emplace(pid, process);
  // emplace leaves an existing entry alone, so for a pid already known the old record is released
  // and the new one takes its slot.
  if (!added) {
    send(entry->second, "release"_sel);
    entry->second = process;
  }
  return process;
}

id processForPid(id, SEL, pid_t pid) {
  std::lock_guard guard(processesLock);
  auto found = processes().find(pid);
  if (found == processes().end())
    return nil;
  // Retained while the lock is held, so that an invalidate on another thread cannot free the
  // record before the caller has it.
  return send<id>(send<id>(found->second, "retain"_sel), "autorelease"_sel);
}

void invalidate(id self, SEL) {
  id process = nil;
  {
    std::lock_guard guard(processesLock);
    auto found = processes().find(processState.of(self).pid);
    // A second invalidate, or one on a record since replaced under the same pid, finds another
    // entry or none and changes nothing.
    if (found == processes().end() || found->second != self)
      return;
    process = found->second;
    processes().erase(found);
  }
  // Released outside the lock, since this may be the last reference and would then run the
  // deallocation. Nothing may touch self afterwards.
  send(process, "release"_sel);
}

pid_t processPid(id self, SEL) { return processState.of(self).pid; }
id processName(id self, SEL) { return processState.of(self).name.get(); }
id eventPortName(id self, SEL) { return processState.of(self).eventPortName.get(); }

State<AssertionData> assertionState;

id initWithOwnerPID(id self, SEL, pid_t pid, id identifier) {
  // Naming the class, rather than asking self for it, keeps the super call right for a subclass
  // too.
  self = sendSuper<id>(self, "BKProcessAssertion"_cls, "init"_sel);
  if (!self)
    return nil;
  AssertionData &data = assertionState.of(self);
  data.self = self;
  data.ownerPID = pid;
  data.identifier = Ref<>::adopt(send<id>(identifier, "copy"_sel));
  data.preventIdleSleep = isTaskAssertion(identifier);
  return self;
}

id identifier(id self, SEL) { return assertionState.of(self).identifier.get(); }
pid_t ownerPID(id self, SEL) { return assertionState.of(self).ownerPID; }
BOOL isTimeLimited(id self, SEL) {
  return isTaskAssertion(assertionState.of(self).identifier.get());
}

BOOL shouldReallyPreventIdleSleep(id self, SEL) {
  const AssertionData &data = assertionState.of(self);
  // The override masks the request without erasing it: with both flags set the answer is NO, and
  // clearing the override makes it YES again.
  return data.preventIdleSleep && !data.allowIdleSleepOverrideEnabled;
}

void setPreventIdleSleep(id self, SEL, BOOL prevent) {
  // Stored before the report, so an observer that queries the assertion sees the new value.
  assertionState.of(self).preventIdleSleep = prevent;
  observeCall(self, "setPreventIdleSleep:", prevent);
}

void setAllowIdleSleepOverrideEnabled(id self, SEL, BOOL enabled) {
  assertionState.of(self).allowIdleSleepOverrideEnabled = enabled;
  observeCall(self, "setAllowIdleSleepOverrideEnabled:", enabled);
}

} // namespace

void registerClasses() {
  ClassBuilder("BKProcess", "NSObject"_cls)
      .classMethod("processWithPID:name:eventPortName:", "@@:i@@", processWithPID)
      .classMethod("processForPid:", "@@:i", processForPid)
      .method("pid", "i@:", processPid)
      .method("name", "@@:", processName)
      .method("eventPortName", "@@:", eventPortName)
      .method("invalidate", "v@:", invalidate)
      .state(processState)
      .registerClass();
  ClassBuilder("BKProcessAssertion", "NSObject"_cls)
      .method("initWithOwnerPID:identifier:", "@@:i@", initWithOwnerPID)
      .method("identifier", "@@:", identifier)
      .method("ownerPID", "i@:", ownerPID)
      .method("isTimeLimited", "C@:", isTimeLimited)
      .method("shouldReallyPreventIdleSleep", "C@:", shouldReallyPreventIdleSleep)
      .method("setPreventIdleSleep:", "v@:C", setPreventIdleSleep)
      .method("setAllowIdleSleepOverrideEnabled:", "v@:C", setAllowIdleSleepOverrideEnabled)
      .state(assertionState)
      .registerClass();
}

} // namespace bm::hosts::backboardd
