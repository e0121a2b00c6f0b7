// The platform's process-assertion class of an application: BKSProcessAssertion (BackBoardServices)
// from iOS 6, SBSProcessAssertion (SpringBoardServices) before. An application takes one under an
// identifier of its own ("name"); the owner of the process assertions makes its own assertion of
// that identifier, answers whether it holds it (the handler is called with the answer), and takes
// it back when its time runs out (valid turns NO). The flags and the reason are kept for the
// caller; the owner judges by the identifier, as its classes do.
#include "bm/host_channel.h"
#include "bm/host_protocol.h"
#include "objc/bridge.h"
#include "uikit.h"

#include <Block.h>
#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace bm::platform {

namespace {

using AcquisitionHandler = void (^)(BOOL acquired);

struct AssertionState {
  id self = nullptr;
  Ref<> name;
  pid_t pid = 0;
  NSUInteger number = 0;
  uint32_t flags = 0, reason = 0;
  std::atomic<bool> valid = false; // set on the main thread, read on any
  AcquisitionHandler handler = {}; // copied; called once, with the owner's answer
  // The assertion's end: the owner is told, unless it has let the assertion go already.
  ~AssertionState();
};
State<AssertionState> assertionState;
Class assertionClass = nullptr;

// The assertions of this process that the owner holds or has yet to answer, by number: taken on
// any thread, answered and taken back on the main thread; guarded by lock. An object leaves the
// table when it is invalidated, refused, taken back or destroyed (its state's end takes the lock
// first), so every one in it is alive while the lock is held.
struct Assertions {
  std::mutex lock;
  std::map<NSUInteger, id> live;
  // Those bmsim asked the application for (kTakeAssertion), held until it comes to the front.
  // Main thread only.
  std::vector<Ref<>> requested;
};

Assertions &assertions() {
  static auto *all = new Assertions();
  return *all;
}

// Takes the assertion out of the table; true when it was there (the owner holds or may hold it).
bool leave(NSUInteger number, id self) {
  std::lock_guard<std::mutex> guard(assertions().lock);
  auto found = assertions().live.find(number);
  if (found == assertions().live.end() || found->second != self)
    return false;
  assertions().live.erase(found);
  return true;
}

void endAt(const AssertionState &state) {
  if (leave(state.number, state.self))
    sendHostMessage(kAssertionService, kTaskEnd,
                    std::to_string(state.pid) + " " + std::to_string(state.number));
}

AssertionState::~AssertionState() {
  endAt(*this);
  if (handler)
    Block_release(handler);
}

std::string beginText(const AssertionState &state) {
  return std::to_string(state.pid) + " " + std::to_string(state.number) + " " +
         utf8(state.name.get());
}

id initAssertion(id self, SEL, int pid, uint32_t flags, uint32_t reason, id name,
                 AcquisitionHandler handler) {
  self = sendSuper<id>(self, assertionClass, "init"_sel);
  if (!self)
    return nil;
  AssertionState &state = assertionState.of(self);
  state.self = self;
  state.name = Ref<>::adopt(send<id>(name, "copy"_sel));
  state.pid = pid;
  state.flags = flags;
  state.reason = reason;
  state.handler = handler ? AcquisitionHandler(Block_copy(handler)) : AcquisitionHandler{};
  state.number = newTaskNumber();
  {
    std::lock_guard<std::mutex> guard(assertions().lock);
    assertions().live[state.number] = self;
  }
  sendHostMessage(kAssertionService, kAssertionBegin, beginText(state), applicationPort());
  return self;
}

void invalidate(id self, SEL) {
  AssertionState &state = assertionState.of(self);
  state.valid = false;
  endAt(state);
}

id assertionName(id self, SEL) { return assertionState.of(self).name.get(); }
BOOL valid(id self, SEL) { return assertionState.of(self).valid; }
uint32_t flagsOf(id self, SEL) { return assertionState.of(self).flags; }
uint32_t reasonOf(id self, SEL) { return assertionState.of(self).reason; }

} // namespace

void registerProcessAssertionClass() {
  const char *name = kCFCoreFoundationVersionNumber >= kCFCoreFoundationVersionNumber_iOS_6_0
                         ? "BKSProcessAssertion"
                         : "SBSProcessAssertion";
  if (assertionClass)
    return;
  assertionClass =
      ClassBuilder(name, "NSObject"_cls)
          .method("initWithPID:flags:reason:name:withHandler:", "@@:iII@@?", initAssertion)
          .method("invalidate", "v@:", invalidate)
          .method("name", "@@:", assertionName)
          .method("valid", "C@:", valid)
          .method("flags", "I@:", flagsOf)
          .method("reason", "I@:", reasonOf)
          .state(assertionState)
          .registerClass();
}

// The answers touch an assertion's state only while it is in the table, under its lock: one
// whose last reference goes meanwhile, on any thread, waits there before its state ends.
void processAssertionAnswered(const std::string &text) {
  char *end = nullptr;
  const NSUInteger number = std::strtoul(text.c_str(), &end, 10);
  const bool acquired = std::string_view(end) == " yes";
  AcquisitionHandler handler = {};
  {
    std::lock_guard<std::mutex> guard(assertions().lock);
    auto found = assertions().live.find(number);
    if (found == assertions().live.end())
      return;
    AssertionState &state = assertionState.of(found->second);
    state.valid = acquired;
    handler = std::exchange(state.handler, AcquisitionHandler{});
    if (!acquired)
      assertions().live.erase(found);
  }
  if (handler) {
    handler(BOOL(acquired));
    Block_release(handler);
  }
}

bool processAssertionTakenBack(NSUInteger number) {
  std::lock_guard<std::mutex> guard(assertions().lock);
  auto found = assertions().live.find(number);
  if (found == assertions().live.end())
    return false;
  assertionState.of(found->second).valid = false;
  assertions().live.erase(found);
  return true;
}

void reassertProcessAssertions() {
  std::vector<std::string> texts;
  {
    std::lock_guard<std::mutex> guard(assertions().lock);
    for (const auto &[number, assertion] : assertions().live)
      texts.push_back(beginText(assertionState.of(assertion)));
  }
  for (const std::string &text : texts)
    sendHostMessage(kAssertionService, kAssertionBegin, text, applicationPort());
}

void takeRequestedAssertion(const std::string &identifier) {
  AutoreleasePool pool;
  // Kept from being suspended, for a task of its own to finish: as an application's code asks.
  constexpr uint32_t kPreventSuspend = 1, kFinishTask = 4;
  assertions().requested.push_back(Ref<>::adopt(send<id>(
      send<id>(assertionClass, "alloc"_sel), "initWithPID:flags:reason:name:withHandler:"_sel,
      int(getpid()), kPreventSuspend, kFinishTask, nsstring(identifier), AcquisitionHandler{})));
}

void endRequestedAssertions() {
  std::vector<Ref<>> ending = std::move(assertions().requested);
  assertions().requested.clear();
  for (const Ref<> &assertion : ending)
    send(assertion.get(), "invalidate"_sel);
}

} // namespace bm::platform
