/*
 * Exercises CFSet, CFData and CFRunLoop as bridged to Objective-C objects. The set tests use exact
 * retain counts as evidence of ownership: each creates its members with a count of one, passes
 * them through a set, and drops its own reference to them after the set is gone. Any count above
 * one is therefore a reference held by the set or its copy.
 */
#include <CoreFoundation/CoreFoundation.h>

#include "objc/bridge.h"
#include "objects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

// An object that is never an immortal constant, and a separate one equal to it.
id newString(const char *text) {
  return send<id>(send<id>("NSMutableString"_cls, "alloc"_sel), "initWithString:"_sel,
                  nsstring(text));
}
using bm::test::retainCount;

CFSetCallBacks nonOwningCallBacks() {
  // Starting from the type callbacks keeps their equal and hash, so lookup still goes by value;
  // without retain, the caller must keep members alive while they are in the set.
  CFSetCallBacks callBacks = kCFTypeSetCallBacks;
  callBacks.retain = nullptr;
  callBacks.release = nullptr;
  return callBacks;
}

TEST(CFSet, NonOwningSetNeverRetainsYetFindsEqualObjects) {
  id member = newString("assertion");
  id equal = newString("assertion");
  const CFSetCallBacks callBacks = nonOwningCallBacks();
  CFMutableSetRef set = CFSetCreateMutable(kCFAllocatorDefault, 0, &callBacks);

  CFSetAddValue(set, member);
  EXPECT_EQ(retainCount(member), 1u);
  EXPECT_TRUE(CFSetContainsValue(set, equal));
  // An equal value is already present, so this add changes nothing and member stays the stored
  // pointer.
  CFSetAddValue(set, equal);
  EXPECT_EQ(CFSetGetCount(set), 1);
  EXPECT_EQ(retainCount(equal), 1u);

  // The copy takes over the callbacks, so it retains nothing either.
  CFSetRef copy = CFSetCreateCopy(kCFAllocatorDefault, set);
  EXPECT_EQ(retainCount(member), 1u);
  CFRelease(copy);

  CFSetRemoveValue(set, equal);
  EXPECT_EQ(CFSetGetCount(set), 0);
  EXPECT_EQ(retainCount(member), 1u);

  // Added again so that the set is destroyed with a member still inside.
  CFSetAddValue(set, member);
  CFRelease(set);
  EXPECT_EQ(retainCount(member), 1u);
  send(member, "release"_sel);
  send(equal, "release"_sel);
}

TEST(CFSet, TypeCallBacksOwnTheMembers) {
  id member = newString("kept");
  CFMutableSetRef set = CFSetCreateMutable(kCFAllocatorDefault, 0, &kCFTypeSetCallBacks);
  CFSetAddValue(set, member);
  // The duplicate add must not retain again: one reference from alloc plus one from the set makes
  // 2.
  CFSetAddValue(set, member);
  EXPECT_EQ(retainCount(member), 2u);

  CFSetRef copy = CFSetCreateCopy(kCFAllocatorDefault, set);
  EXPECT_EQ(retainCount(member), 3u);
  id refused = newString("x");
  // The cast gets a mutating call past the const type, to show that the copy ignores it at run
  // time.
  CFSetAddValue(reinterpret_cast<CFMutableSetRef>(const_cast<__CFSet *>(copy)), refused);
  send(refused, "release"_sel);
  EXPECT_EQ(CFSetGetCount(copy), 1) << "a copy is immutable";
  CFRelease(copy);
  EXPECT_EQ(retainCount(member), 2u);

  CFSetRemoveValue(set, member);
  EXPECT_EQ(retainCount(member), 1u);
  CFSetAddValue(set, member);
  CFRelease(set);
  EXPECT_EQ(retainCount(member), 1u);
  send(member, "release"_sel);
}

TEST(CFSet, VisitsEveryMember) {
  std::vector<id> members{newString("a"), newString("b"), newString("c")};
  CFMutableSetRef set = CFSetCreateMutable(kCFAllocatorDefault, 0, &kCFTypeSetCallBacks);
  for (id member : members)
    CFSetAddValue(set, member);

  std::vector<const void *> applied;
  CFSetApplyFunction(
      set,
      [](const void *value, void *context) {
        static_cast<std::vector<const void *> *>(context)->push_back(value);
      },
      &applied);
  // CFSetGetValues takes no buffer size, so the vector must be sized from the count first.
  std::vector<const void *> values(CFSetGetCount(set));
  CFSetGetValues(set, values.data());

  // A set promises no order, so all three lists are sorted by address before comparing.
  std::vector<const void *> expected(members.begin(), members.end());
  std::sort(expected.begin(), expected.end());
  std::sort(applied.begin(), applied.end());
  std::sort(values.begin(), values.end());
  EXPECT_EQ(applied, expected);
  EXPECT_EQ(values, expected);
  EXPECT_NE(utf8(send<id>(set, "description"_sel)).find("b"), std::string::npos);

  CFRelease(set);
  for (id member : members)
    send(member, "release"_sel);
}

TEST(CFData, NoCopyWithNullAllocatorLeavesTheBytesToTheCaller) {
  uint8_t bytes[] = {1, 2, 3, 4, 5};
  CFDataRef data =
      CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, bytes, sizeof bytes, kCFAllocatorNull);
  EXPECT_EQ(CFDataGetBytePtr(data), bytes);
  EXPECT_EQ(CFDataGetLength(data), 5);
  EXPECT_TRUE(isKindOf(data, "NSData"_cls));
  CFRelease(data); // would free a stack buffer if it owned the bytes
  EXPECT_EQ(bytes[4], 5);

  CFDataRef copied = CFDataCreate(kCFAllocatorDefault, bytes, sizeof bytes);
  EXPECT_NE(CFDataGetBytePtr(copied), bytes);
  EXPECT_TRUE(CFEqual(copied, send<id>("NSData"_cls, "dataWithBytes:length:"_sel,
                                       static_cast<const void *>(bytes), NSUInteger{5})));
  CFRelease(copied);
}

TEST(CFRunLoop, IsTheThreadsRunLoop) {
  EXPECT_EQ(toID(CFRunLoopGetCurrent()), send<id>("NSRunLoop"_cls, "currentRunLoop"_sel));
  // Holds only while the test body runs on the main thread.
  EXPECT_EQ(toID(CFRunLoopGetMain()), toID(CFRunLoopGetCurrent()));
  EXPECT_TRUE(isKindOf(kCFRunLoopCommonModes, "NSString"_cls));
}

} // namespace
