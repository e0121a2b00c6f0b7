// CFSet as a Foundation object whose C++ state holds the members and the callbacks.
#include <CoreFoundation/CoreFoundation.h>

#include "objc/bridge.h"

#include <string>
#include <unordered_set>
#include <vector>

using namespace bm::objc;

namespace {

const void *retainType(CFAllocatorRef, const void *value) { return CFRetain(value); }
void releaseType(CFAllocatorRef, const void *value) { CFRelease(value); }
// The copy gives the caller a string of its own, which setDescription() releases after use.
CFStringRef describeType(const void *value) {
  return reinterpret_cast<CFStringRef>(
      send<id>(send<id>(value, selector<"description">()), selector<"copy">()));
}
Boolean equalType(const void *a, const void *b) { return CFEqual(a, b); }
CFHashCode hashType(const void *value) { return CFHash(value); }

// Without a hash callback the pointer itself is hashed, which fits Equal's comparison by identity
// when it has no callback either.
struct Hash {
  CFSetHashCallBack hash;
  std::size_t operator()(const void *value) const {
    return hash ? hash(value) : std::hash<const void *>()(value);
  }
};
// The same pointer is equal without asking the callback; with no callback, nothing else is.
struct Equal {
  CFSetEqualCallBack equal;
  bool operator()(const void *a, const void *b) const { return a == b || (equal && equal(a, b)); }
};

struct SetState {
  CFSetCallBacks callBacks{};
  bool isMutable = true;
  std::unordered_set<const void *, Hash, Equal> members{0, Hash{nullptr}, Equal{nullptr}};

  // The hash and equality callbacks are fixed when the table is built, so it is rebuilt here. The
  // old members would be dropped without a release, so call this only on an empty set, as both
  // creators do. Null callbacks leave a set that compares pointers and retains nothing.
  void configure(const CFSetCallBacks *given) {
    if (given)
      callBacks = *given;
    members = decltype(members)(0, Hash{callBacks.hash}, Equal{callBacks.equal});
  }
  // The lookup comes first so that a duplicate is not retained a second time. What is stored is
  // the pointer the retain callback returns, which may differ from the one given.
  void add(const void *value) {
    if (members.contains(value))
      return;
    members.insert(callBacks.retain ? callBacks.retain(nullptr, value) : value);
  }
  // Gives back the reference that add() took for each member still in the set.
  ~SetState() {
    if (callBacks.release)
      for (const void *member : members)
        callBacks.release(nullptr, member);
  }
};

bm::objc::State<SetState> setState;

NSUInteger setCount(id self, SEL) { return setState.of(self).members.size(); }

// An empty set gives "{()}"; otherwise each member has its own indented line, with a comma before
// each one but the first. The order is that of the hash table, not of insertion.
id setDescription(id self, SEL) {
  const SetState &state = setState.of(self);
  std::string text = "{(";
  bool first = true;
  for (const void *member : state.members) {
    text += first ? "\n    " : ",\n    ";
    first = false;
    if (state.callBacks.copyDescription) {
      CFStringRef description = state.callBacks.copyDescription(member);
      text += utf8(toID(description));
      CFRelease(description);
    } else {
      char pointer[32];
      snprintf(pointer, sizeof pointer, "<%p>", member);
      text += pointer;
    }
  }
  text += first ? ")}" : "\n)}";
  return nsstring(text);
}

Class setClass() {
  static const Class cls = [] {
    ClassBuilder builder("__NSCFSet", objc_getClass("NSObject"));
    builder.method("count", "Q@:", setCount)
        .method("description", "@@:", setDescription)
        .state(setState);
    return builder.registerClass();
  }();
  return cls;
}

// Answers null for a null set and for an object of another class, which the functions below treat
// as an empty set or as nothing to do.
SetState *stateOf(CFSetRef set) {
  id object = toID(set);
  return object && object_getClass(object) == setClass() ? &setState.of(object) : nullptr;
}

id newSet() { return send<id>(send<id>(setClass(), selector<"alloc">()), selector<"init">()); }

} // namespace

extern "C" {

const CFSetCallBacks kCFTypeSetCallBacks = {0,         retainType, releaseType, describeType,
                                            equalType, hashType};

// The capacity is ignored, so it sets no limit on the number of members.
CFMutableSetRef CFSetCreateMutable(CFAllocatorRef, CFIndex, const CFSetCallBacks *callBacks) {
  id set = newSet();
  setState.of(set).configure(callBacks);
  return reinterpret_cast<CFMutableSetRef>(set);
}

CFSetRef CFSetCreateCopy(CFAllocatorRef, CFSetRef source) {
  SetState *from = stateOf(source);
  if (!from)
    return nullptr;
  id set = newSet();
  SetState &copy = setState.of(set);
  // The callbacks must be in place before the first add(), which retains and compares through
  // them. Clearing isMutable does not stop add(), since only the public functions that add and
  // remove check it.
  copy.configure(&from->callBacks);
  copy.isMutable = false;
  for (const void *member : from->members)
    copy.add(member);
  return reinterpret_cast<CFSetRef>(set);
}

void CFSetAddValue(CFMutableSetRef set, const void *value) {
  if (SetState *state = stateOf(set); state && state->isMutable)
    state->add(value);
}

void CFSetRemoveValue(CFMutableSetRef set, const void *value) {
  SetState *state = stateOf(set);
  if (!state || !state->isMutable)
    return;
  auto found = state->members.find(value);
  if (found == state->members.end())
    return;
  // The stored pointer may be equal to value without being the same one, and it is the one that
  // was retained. It is released only after the erase, since the release may free the object while
  // the table could still hash or compare it.
  const void *member = *found;
  state->members.erase(found);
  if (state->callBacks.release)
    state->callBacks.release(nullptr, member);
}

Boolean CFSetContainsValue(CFSetRef set, const void *value) {
  SetState *state = stateOf(set);
  return state && state->members.contains(value);
}

CFIndex CFSetGetCount(CFSetRef set) {
  SetState *state = stateOf(set);
  return state ? static_cast<CFIndex>(state->members.size()) : 0;
}

// The caller's array needs room for CFSetGetCount() pointers. They are handed out without a
// retain.
void CFSetGetValues(CFSetRef set, const void **values) {
  if (SetState *state = stateOf(set))
    for (const void *member : state->members)
      *values++ = member;
}

void CFSetApplyFunction(CFSetRef set, CFSetApplierFunction applier, void *context) {
  SetState *state = stateOf(set);
  if (!state || !applier)
    return;
  // A snapshot, so that an applier that breaks the rule and changes the set cannot derail the
  // walk.
  std::vector<const void *> members(state->members.begin(), state->members.end());
  for (const void *member : members)
    applier(member, context);
}

} // extern "C"
