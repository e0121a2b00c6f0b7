// The hook mechanism on classes built for the test: a class's own method is displaced, an
// inherited one is added to the class and reaches whatever its superclass implements now.
#include "objc/bridge.h"
#include "support.h"
#include "tweak/hook.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

using namespace bm::objc;
using namespace bm::objc::literals;

// The runtime's class_addMethod as the phone's runtime answers it, in front of GNU's for the
// mechanism linked into this program: Apple's takes a missing type encoding as an empty one and
// adds the method all the same, where GNU's refuses it. The method is added here with an
// encoding of its own, so that a test sees a method the phone would have.
extern "C" BOOL class_addMethod(Class cls, SEL name, IMP imp, const char *types) {
  static const auto platform = reinterpret_cast<BOOL (*)(Class, SEL, IMP, const char *)>(
      dlsym(RTLD_NEXT, "class_addMethod"));
  return platform(cls, name, imp, types ? types : "v@:");
}

namespace {

// Offsets tell which implementations ran. For x = 1, 1002 is the inherited replacement over
// baseAnswer (1000 + 1 + 1), 1003 the same over laterBaseAnswer, and 2011 the own replacement over
// ownAnswer (2000 + 1 + 10).
long baseAnswer(id, SEL, long x) { return x + 1; }
long laterBaseAnswer(id, SEL, long x) { return x + 2; }
long ownAnswer(id, SEL, long x) { return x + 10; }

long inheritedReplacement(id self, SEL _cmd, long x);
long ownReplacement(id self, SEL _cmd, long x);
long missingReplacement(id self, SEL _cmd, long x);
long inheritedReplacement(id self, SEL _cmd, long x) {
  return 1000 + Hook<inheritedReplacement>::previous(self, _cmd, x);
}
long ownReplacement(id self, SEL _cmd, long x) {
  return 2000 + Hook<ownReplacement>::previous(self, _cmd, x);
}
long missingReplacement(id, SEL, long) { return -1; }

HookedClass inheriting;
HookedClass owning;
HookedClass missing;

// The object is given back also when the answer raises.
long answer(Class cls, long x) {
  Ref<> object = Ref<>::adopt(send<id>(send<id>(cls, "alloc"_sel), "init"_sel));
  return send<long>(object.get(), "answer:"_sel, x);
}

TEST(Hook, ReplacesOwnAndInheritedMethods) {
  Class base = ClassBuilder("HookTestBase", objc_getClass("NSObject"))
                   .method("answer:", "l@:l", baseAnswer)
                   .registerClass();
  Class inheritor = ClassBuilder("HookTestInheritor", base).registerClass();
  Class owner =
      ClassBuilder("HookTestOwner", base).method("answer:", "l@:l", ownAnswer).registerClass();
  ASSERT_TRUE(base && inheritor && owner);

  inheriting = lookUpHookedClass("HookTestInheritor");
  EXPECT_EQ(inheriting.superclass, base);
  Hook<inheritedReplacement>::install(inheriting, "answer:");
  EXPECT_EQ(answer(inheritor, 1), 1002);
  EXPECT_EQ(answer(base, 1), 2) << "the superclass stays as it was";
  // For an inherited method the hook keeps a fallback that asks the superclass at call time, not a
  // copy of baseAnswer. A saved copy would still give 1002 after the superclass changes below.
  EXPECT_EQ(Hook<inheritedReplacement>::previousImplementation,
            reinterpret_cast<IMP>(Hook<inheritedReplacement>::superclassFallback));
  Method added = class_getInstanceMethod(inheritor, "answer:"_sel);
  EXPECT_STREQ(method_getTypeEncoding(added), "l@:l") << "added with the inherited encoding";

  // A later change of the superclass's method is followed.
  method_setImplementation(class_getInstanceMethod(base, "answer:"_sel),
                           reinterpret_cast<IMP>(laterBaseAnswer));
  EXPECT_EQ(answer(inheritor, 1), 1003);

  owning = lookUpHookedClass("HookTestOwner");
  Hook<ownReplacement>::install(owning, "answer:");
  // A method the class defines itself has just one earlier implementation, so that pointer is kept
  // directly.
  EXPECT_EQ(Hook<ownReplacement>::previousImplementation, reinterpret_cast<IMP>(ownAnswer));
  EXPECT_EQ(answer(owner, 1), 2011);
  // 1 + 2, from laterBaseAnswer set above: hooking the subclass did not touch the superclass.
  EXPECT_EQ(answer(base, 1), 3);
}

TEST(Hook, InstallsNothingWithoutTheClassOrTheMethod) {
  missing = lookUpHookedClass("HookTestNoSuchClass");
  EXPECT_EQ(missing.cls, nullptr);
  Hook<missingReplacement>::install(missing, "answer:");
  EXPECT_EQ(Hook<missingReplacement>::previousImplementation, nullptr);

  missing = lookUpHookedClass("NSObject");
  // The class exists this time but neither it nor a superclass has the method, so there is nothing
  // to wrap and the class must not gain the selector.
  Hook<missingReplacement>::install(missing, "hookTestNoSuchSelector:");
  EXPECT_EQ(Hook<missingReplacement>::previousImplementation, nullptr);
  EXPECT_FALSE(class_getInstanceMethod(objc_getClass("NSObject"), "hookTestNoSuchSelector:"_sel));

  // No expectation follows: the check is that a null class is accepted without a crash.
  addMethod(nullptr, "answer:", reinterpret_cast<IMP>(ownAnswer), "v@:");
}

TEST(Hook, AddedMethodsNeverDisplaceTheClassesOwn) {
  Class cls = ClassBuilder("HookTestAdded", objc_getClass("NSObject"))
                  .method("answer:", "l@:l", baseAnswer)
                  .registerClass();
  // The class already has this selector, so the call must change nothing: 1 + 1 = 2 shows
  // baseAnswer still runs, where ownAnswer would give 11.
  addMethod(cls, "answer:", reinterpret_cast<IMP>(ownAnswer), "v@:@");
  EXPECT_EQ(answer(cls, 1), 2);
  // An absent selector is added with the encoding given. The method is looked up but not called,
  // so ownAnswer's different signature does not matter.
  addMethod(cls, "postBrightmantle600SecNotification", reinterpret_cast<IMP>(ownAnswer), "v@:");
  Method added = class_getInstanceMethod(cls, "postBrightmantle600SecNotification"_sel);
  ASSERT_NE(added, nullptr);
  EXPECT_STREQ(method_getTypeEncoding(added), "v@:");
}

} // namespace

namespace {

// Raises as Foundation does on a value it did not expect.
void raiseRangeException() {
  // Index 5 is out of range in an empty array, which makes Foundation raise.
  send(send<id>("NSArray"_cls, "array"_sel), "objectAtIndex:"_sel, NSUInteger(5));
}

long raisingAnswer(id, SEL, long) {
  raiseRangeException();
  return 7;
}
long raisingReplacement(id, SEL, long) {
  raiseRangeException();
  return 7;
}
// Raises nothing itself; the exception comes out of previous and crosses this frame on its way to
// the caller.
long passingReplacement(id self, SEL _cmd, long x) {
  return 3000 + Hook<passingReplacement>::previous(self, _cmd, x);
}
// An added method has no host behaviour behind it, so after the exception there is nothing to fall
// back on and the call just returns.
void raisingAddition(id, SEL) { raiseRangeException(); }

HookedClass raisingLibrary;
HookedClass raisingHost;

// An exception in the library's own code is logged and stops there; one that the host's own
// behaviour raises goes on to the host's caller, as without the library.
TEST(Hook, TheLibrarysExceptionsStopThereAndTheHostsGoOn) {
  Class library = ClassBuilder("HookTestRaisingLibrary", objc_getClass("NSObject"))
                      .method("answer:", "l@:l", ownAnswer)
                      .registerClass();
  Class host = ClassBuilder("HookTestRaisingHost", objc_getClass("NSObject"))
                   .method("answer:", "l@:l", raisingAnswer)
                   .registerClass();
  raisingLibrary = lookUpHookedClass("HookTestRaisingLibrary");
  raisingHost = lookUpHookedClass("HookTestRaisingHost");
  Hook<raisingReplacement>::install(raisingLibrary, "answer:");
  Hook<passingReplacement>::install(raisingHost, "answer:");
  addMethod<raisingAddition>(library, "hookTestAdded", "v@:");

  bm::test::StderrCapture capture;
  EXPECT_EQ(answer(library, 1), 11) << "a replacement that raised answers the host's answer";
  id object = send<id>(send<id>(library, "alloc"_sel), "init"_sel);
  // Must return normally, or the exception would end the test before the log is read.
  send(object, "hookTestAdded"_sel);
  send(object, "release"_sel);
  // Read before the last call of this test, which raises in the replacement again and would add a
  // second line to the one counted below.
  const std::string log = capture.text();
  const std::string line = "Brightmantle: answer: ended with an exception";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  // The first and last occurrence coincide when there is exactly one; the check before rules out
  // that both are npos.
  EXPECT_EQ(log.find(line), log.rfind(line)) << "logged once";
  EXPECT_NE(log.find("Brightmantle: hookTestAdded ended with an exception"), std::string::npos)
      << log;

  bool reachedTheCaller = false;
  try {
    answer(host, 1);
  } catch (...) {
    reachedTheCaller = true;
  }
  EXPECT_TRUE(reachedTheCaller);
  // Repeated once a host exception has passed through, in case that leaves state behind which
  // changes how the next one is treated.
  EXPECT_EQ(answer(library, 1), 11) << "and the library's own exceptions still stop there";
}

} // namespace

namespace {

// Replacements of each kind of result that raise before or after they reach the host's behaviour;
// the host's caller must get what the host answers without the library, the host's behaviour
// having run exactly once.
enum class Raise { Before, After };
int hostRuns = 0;

// Kept apart from hostMethod so that a test can work out the expected value without raising
// hostRuns. For x = 5 it gives 15, YES, the range {5, 10} or an NSNumber of 15.
template <class R> R hostsAnswer(long x) {
  if constexpr (std::is_same_v<R, long>)
    return x + 10;
  else if constexpr (std::is_same_v<R, BOOL>)
    return YES;
  else if constexpr (std::is_same_v<R, NSRange>)
    return NSRange{NSUInteger(x), 10};
  else if constexpr (std::is_same_v<R, id>)
    return send<id>("NSNumber"_cls, "numberWithLong:"_sel, x + 10);
}
template <class R> R hostMethod(id, SEL, long x) {
  ++hostRuns;
  if constexpr (!std::is_void_v<R>)
    return hostsAnswer<R>(x);
}

// Names its own instantiation as the hook's argument, so each pair of result type and moment has a
// Hook, and a previous implementation, of its own. With Before, the host has not run yet and must
// still be run for the caller; with After it has run, and running it again to get an answer would
// make hostRuns 2.
template <class R, Raise where> R raisingAround(id self, SEL _cmd, long x) {
  if (where == Raise::Before)
    raiseRangeException();
  if constexpr (std::is_void_v<R>) {
    Hook<raisingAround<R, where>>::previous(self, _cmd, x);
    raiseRangeException();
  } else {
    // Unwinding discards this local, so the host's answer reaches the caller without a second run
    // only if it was kept on the way through previous.
    R answer = Hook<raisingAround<R, where>>::previous(self, _cmd, x);
    raiseRangeException();
    return answer;
  }
}

// NSRange has no == of its own, and two equal NSNumbers may be different objects, so ranges are
// compared by field and objects by isEqual:.
template <class R> bool sameAnswer(R a, R b) {
  if constexpr (std::is_same_v<R, NSRange>)
    return a.location == b.location && a.length == b.length;
  else if constexpr (std::is_same_v<R, id>)
    return send<BOOL>(a, "isEqual:"_sel, b);
  else
    return a == b;
}

// The encoding in types must describe R, and label must differ between calls, because it becomes
// part of a class name and the runtime registers a name once.
template <class R, Raise where> void expectTheHostsAnswer(const char *types, const char *label) {
  const std::string name = std::string("HookTestGuard_") + label;
  Class cls = ClassBuilder(name.c_str(), objc_getClass("NSObject"))
                  .method("answer:", types, hostMethod<R>)
                  .registerClass();
  ASSERT_TRUE(cls) << label;
  Hook<raisingAround<R, where>>::install(lookUpHookedClass(name.c_str()), "answer:");
  // Holds the autoreleased NSNumbers of the object cases until they have been compared; the object
  // itself comes from alloc and is released by hand below.
  AutoreleasePool pool;
  id object = send<id>(send<id>(cls, "alloc"_sel), "init"_sel);
  hostRuns = 0;
  if constexpr (std::is_void_v<R>) {
    // The suffix matters: the implementation takes a long, and a plain 5 would be passed as an
    // int.
    send(object, "answer:"_sel, 5L);
  } else {
    const R answer = send<R>(object, "answer:"_sel, 5L);
    EXPECT_TRUE(sameAnswer(answer, hostsAnswer<R>(5))) << label;
  }
  EXPECT_EQ(hostRuns, 1) << label << ": the host's behaviour runs once";
  send(object, "release"_sel);
}

// Runs each kind of result with both moments, since a long, a struct, an object and no result at
// all come back to the caller in different ways. The capture takes what is logged meanwhile; its
// text is not checked.
TEST(Hook, AReplacementThatRaisedAnswersAsTheHost) {
  bm::test::StderrCapture capture;
  expectTheHostsAnswer<long, Raise::Before>("l@:l", "long_before");
  expectTheHostsAnswer<long, Raise::After>("l@:l", "long_after");
  expectTheHostsAnswer<BOOL, Raise::Before>("C@:l", "BOOL_before");
  expectTheHostsAnswer<BOOL, Raise::After>("C@:l", "BOOL_after");
  expectTheHostsAnswer<NSRange, Raise::Before>("{_NSRange=QQ}@:l", "struct_before");
  expectTheHostsAnswer<NSRange, Raise::After>("{_NSRange=QQ}@:l", "struct_after");
  expectTheHostsAnswer<id, Raise::Before>("@@:l", "object_before");
  expectTheHostsAnswer<id, Raise::After>("@@:l", "object_after");
  expectTheHostsAnswer<void, Raise::Before>("v@:l", "void_before");
  expectTheHostsAnswer<void, Raise::After>("v@:l", "void_after");
}

} // namespace
