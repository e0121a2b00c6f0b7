/*
 * Runs the bridge against the live Objective-C runtime and Foundation: sends, strings, reference
 * holders, pools, built classes and threads. Ownership is checked by reading retain counts between
 * steps, so the order of steps within a test matters. Registered classes stay in the process, so
 * each name can be registered once. The Tracked counters are static too, and the expected values
 * are running totals.
 */
#include "objc/bridge.h"
#include "objects.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

// The caller owns the +1 from alloc and has to release it.
id newObject() { return send<id>(send<id>("NSObject"_cls, "alloc"_sel), "init"_sel); }
using bm::test::retainCount;

TEST(Send, NilReceiverAnswersZeroOfEveryKind) {
  id none = nullptr;
  EXPECT_EQ(send<id>(none, "description"_sel), nullptr);
  EXPECT_EQ(send<NSUInteger>(none, "length"_sel), 0u);
  EXPECT_EQ(send<int>(none, "intValue"_sel), 0);
  EXPECT_EQ(send<BOOL>(none, "boolValue"_sel), NO);
  EXPECT_EQ(send<float>(none, "floatValue"_sel), 0.0f);
  EXPECT_EQ(send<double>(none, "doubleValue"_sel), 0.0);
  NSRange range = send<NSRange>(none, "rangeOfString:"_sel, nsstring("x"));
  EXPECT_EQ(range.location, 0u);
  EXPECT_EQ(range.length, 0u);
  CGRect rect = send<CGRect>(none, "rectValue"_sel);
  EXPECT_EQ(rect.origin.x, 0.0);
  EXPECT_EQ(rect.origin.y, 0.0);
  EXPECT_EQ(rect.size.width, 0.0);
  EXPECT_EQ(rect.size.height, 0.0);
  // R defaults to void here, so there is no value to compare; the call only has to come back.
  send(none, "release"_sel);
}

TEST(Send, StructAndFloatResultsFromFoundation) {
  NSRange range = send<NSRange>(nsstring("hello world"), "rangeOfString:"_sel, nsstring("world"));
  // "hello " fills indexes 0 to 5, so the match starts at 6.
  EXPECT_EQ(range.location, 6u);
  EXPECT_EQ(range.length, 5u);

  EXPECT_FLOAT_EQ(send<float>(nsstring("10.5"), "floatValue"_sel), 10.5f);
  EXPECT_DOUBLE_EQ(send<double>(nsstring("0.125"), "doubleValue"_sel), 0.125);

  // A struct too large for registers, passed in and returned through memory.
  CGRect in{{1.5, -2.0}, {320.0, 480.25}};
  id value = send<id>("NSValue"_cls, "valueWithRect:"_sel, in);
  CGRect out = send<CGRect>(value, "rectValue"_sel);
  // Four different values, so a swapped or shifted field shows up.
  EXPECT_EQ(out.origin.x, 1.5);
  EXPECT_EQ(out.origin.y, -2.0);
  EXPECT_EQ(out.size.width, 320.0);
  EXPECT_EQ(out.size.height, 480.25);
}

TEST(Strings, RoundTripUtf8) {
  EXPECT_EQ(utf8(nsstring("Grüße, 東京")), "Grüße, 東京");
  // NSString counts UTF-16 units: ü and ß take two bytes each in UTF-8, so 7 bytes give a length
  // of 5.
  EXPECT_EQ(send<NSUInteger>(nsstring("Grüße"), "length"_sel), 5u);
  EXPECT_EQ(utf8(nsstring("")), "");
  EXPECT_EQ(utf8(nullptr), "");
  // The byte 0xff occurs nowhere in UTF-8, so the initializer answers nil and the autorelease goes
  // to nil.
  EXPECT_EQ(nsstring(std::string_view("\xff\xfe", 2)), nullptr);
}

TEST(Ref, RetainCountsOverItsLife) {
  id object = newObject();
  ASSERT_EQ(retainCount(object), 1u);
  {
    Ref<> retained = Ref<>::retain(object);
    EXPECT_EQ(retainCount(object), 2u);
    Ref<> copy = retained;
    EXPECT_EQ(retainCount(object), 3u);
    // A move carries the pointer over without a retain, so the count stays at 3 and copy is left
    // empty.
    Ref<> moved = std::move(copy);
    EXPECT_EQ(retainCount(object), 3u);
    EXPECT_FALSE(copy);
    // nullptr becomes an empty Reference that is swapped in; the assignment's parameter then holds
    // the old object and releases it, 3 to 2.
    moved = nullptr;
    EXPECT_EQ(retainCount(object), 2u);
  }
  EXPECT_EQ(retainCount(object), 1u);

  // Makes the +1 that adopt takes over below: the count goes to 2, stays there while adopted
  // lives, and falls back to 1.
  send(object, "retain"_sel);
  {
    Ref<> adopted = Ref<>::adopt(object);
    EXPECT_EQ(retainCount(object), 2u);
  }
  EXPECT_EQ(retainCount(object), 1u);

  Ref<> handing = Ref<>::retain(object);
  // leak empties handing, so its destructor, which runs after the object is gone, sends nothing.
  // The two releases below give back the leaked reference and the original one.
  id handedOut = handing.leak();
  EXPECT_EQ(handedOut, object);
  EXPECT_EQ(retainCount(object), 2u);
  send(handedOut, "release"_sel);
  send(object, "release"_sel);
}

TEST(AutoreleasePool, ReleasesWhatWasAutoreleasedWithin) {
  id object = newObject();
  {
    AutoreleasePool pool;
    // The extra reference now belongs to the pool, so the count stays at 2 until the pool drains.
    send(send<id>(object, "retain"_sel), "autorelease"_sel);
    EXPECT_EQ(retainCount(object), 2u);
  }
  EXPECT_EQ(retainCount(object), 1u);
  send(object, "release"_sel);
}

// A class built from C++ below a Foundation class.

Class describedClass() {
  // A static local registers the class once; a second registration under the same name would
  // answer nil.
  static Class cls = [] {
    ClassBuilder builder("BMTestDescribed", "NSObject"_cls);
    // The plus sign turns the lambda into a plain function pointer, which method needs to deduce
    // its F *.
    builder.method(
        "description", "@@:", +[](id self, SEL sel) -> id {
          // The defining class is named outright. Starting from the class of self would, for an
          // object of a subclass, find this same method again and recurse without end.
          std::string inherited = utf8(sendSuper<id>(self, objc_getClass("BMTestDescribed"), sel));
          return nsstring(inherited + " described");
        });
    builder.classMethod(
        "kind", "@@:", +[](id, SEL) -> id { return nsstring("test kind"); });
    return builder.registerClass();
  }();
  return cls;
}

TEST(ClassBuilder, SubclassOverridesAndCallsSuper) {
  Class cls = describedClass();
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(class_getSuperclass(cls), "NSObject"_cls);
  Ref<> object = Ref<>::adopt(send<id>(send<id>(cls, "alloc"_sel), "init"_sel));
  std::string text = utf8(send<id>(object.get(), "description"_sel));
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(text.rfind("<BMTestDescribed: ", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with("> described")) << text;
  EXPECT_EQ(utf8(send<id>(cls, "kind"_sel)), "test kind");
  EXPECT_TRUE(isKindOf(object.get(), "NSObject"_cls));
  EXPECT_TRUE(responds(object.get(), "description"_sel));

  ClassBuilder again("BMTestDescribed", "NSObject"_cls);
  EXPECT_EQ(again.registerClass(), nullptr) << "a taken name is refused";
  ClassBuilder orphan("BMTestOrphan", nullptr);
  EXPECT_EQ(orphan.registerClass(), nullptr) << "a missing superclass is refused";
}

// Counts constructions and destructions, which tells one destroy from none or two.
struct Tracked {
  static inline int created = 0;
  static inline int destroyed = 0;
  int value = 0;
  Tracked() { ++created; }
  ~Tracked() { ++destroyed; }
};
struct TrackedToo {
  static inline int destroyed = 0;
  ~TrackedToo() { ++destroyed; }
};

// Registration writes the slot's offset into these, and of() reads it for each object.
State<Tracked> trackedState;
State<TrackedToo> trackedTooState;

TEST(ClassBuilder, StateIsDestroyedExactlyOnce) {
  ClassBuilder base("BMTestStateful", "NSObject"_cls);
  base.state(trackedState);
  Class baseClass = base.registerClass();
  ASSERT_NE(baseClass, nullptr);
  ASSERT_TRUE(trackedState.valid());

  // A subclass with state of its own: both states go, each once, in one dealloc chain.
  ClassBuilder derived("BMTestStatefulChild", baseClass);
  derived.state(trackedTooState);
  Class derivedClass = derived.registerClass();
  ASSERT_NE(derivedClass, nullptr);

  id object = send<id>(send<id>(derivedClass, "alloc"_sel), "init"_sel);
  // The first of() creates the Tracked; the next line must find the same one, with its 7.
  trackedState.of(object).value = 7;
  EXPECT_EQ(trackedState.of(object).value, 7);
  // Called for its side effect: without a first use there would be no TrackedToo to destroy.
  trackedTooState.of(object);
  EXPECT_EQ(Tracked::created, 1);
  // Drops the only reference, so dealloc runs through the derived class and then the base.
  send(object, "release"_sel);
  EXPECT_EQ(Tracked::destroyed, 1);
  EXPECT_EQ(TrackedToo::destroyed, 1);

  // State never touched is never created, and nothing is destroyed.
  id untouched = send<id>(send<id>(baseClass, "alloc"_sel), "init"_sel);
  send(untouched, "release"_sel);
  // Both totals are still the 1 left by the first object.
  EXPECT_EQ(Tracked::created, 1);
  EXPECT_EQ(Tracked::destroyed, 1);

  ClassBuilder both("BMTestStatefulDealloc", "NSObject"_cls);
  both.state(trackedState)
      .method(
          "dealloc", "v@:", +[](id, SEL) {});
  EXPECT_EQ(both.registerClass(), nullptr) << "dealloc beside C++ state is refused";
}

// The runtime keeps copies of the instance variables' names and encodings: nothing of the
// builder's is needed once it is gone.
TEST(ClassBuilder, InstanceVariablesOutliveTheBuilder) {
  // Static, so the captureless lambda below can name them.
  static State<Tracked> state;
  static IvarSlot<long> count;
  Class cls = [] {
    ClassBuilder builder("BMTestIvars", "NSObject"_cls);
    builder.state(state).ivar("_count", count, "q");
    return builder.registerClass();
  }();
  ASSERT_NE(cls, nullptr);
  // The C++ state sits in an instance variable of its own, named _bmState_ followed by the class
  // name.
  for (const char *name : {"_bmState_BMTestIvars", "_count"}) {
    Ivar ivar = class_getInstanceVariable(cls, name);
    ASSERT_NE(ivar, nullptr) << name;
    EXPECT_STREQ(ivar_getName(ivar), name);
  }
  EXPECT_STREQ(ivar_getTypeEncoding(class_getInstanceVariable(cls, "_count")), "q");
}

// A checker's owner is the thread that made it, or after detach() the next one that asks.
TEST(Threads, ACheckerKnowsItsOwner) {
  ThreadChecker checker;
  auto fromAnotherThread = [&] {
    bool owner = true;
    // join comes before owner is read, so the two threads never touch it at once.
    std::thread([&] { owner = checker.onOwner(); }).join();
    return owner;
  };
  EXPECT_TRUE(checker.onOwner());
  // An owner is already recorded, so the exchange in onOwner fails and leaves it unchanged.
  EXPECT_FALSE(fromAnotherThread());
  EXPECT_TRUE(checker.onOwner()) << "the other thread took nothing";
  checker.detach();
  // detach stored an empty id, which the first caller replaces with its own; the main thread then
  // no longer matches.
  EXPECT_TRUE(fromAnotherThread()) << "the first to ask after detach";
  EXPECT_FALSE(checker.onOwner());
  EXPECT_TRUE(onMainThread());
}

TEST(Threads, RegisteredThreadMessagesFoundation) {
  std::string seen;
  bool mainThread = true;
  std::thread worker([&] {
    // Registration precedes the pool, whose constructor already sends messages. Destruction runs
    // in reverse, so the pool drains while the thread is still registered.
    ThreadRegistration registration;
    AutoreleasePool pool;
    mainThread = send<BOOL>("NSThread"_cls, "isMainThread"_sel);
    id text = send<id>(nsstring("from a worker"), "uppercaseString"_sel);
    // Copied into a std::string because the pool releases text when the lambda ends.
    seen = utf8(text);
  });
  worker.join();
  EXPECT_FALSE(mainThread);
  EXPECT_EQ(seen, "FROM A WORKER");
  EXPECT_TRUE(send<BOOL>("NSThread"_cls, "isMainThread"_sel));
}

} // namespace
