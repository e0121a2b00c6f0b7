// The browsers' side of copied URLs where scenarios cannot look: the record Chrome is handed,
// Safari's older tab call, Chrome's launch answer and Safari's suspension guard.
#include "calls.h"
#include "library.h"
#include "observer.h"

#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

struct Call {
  std::string what;
  long argument;
};
std::vector<Call> calls;
// Drops the receiving object, so these tests compare only the name of a call and its argument.
void record(id, const char *call, long argument) { calls.push_back({call, argument}); }

id url(const char *text) { return send<id>("NSURL"_cls, "URLWithString:"_sel, nsstring(text)); }

// Each test starts with its preferences loaded and an empty call list; the observer goes in last,
// so nothing from the setup is recorded. The teardown reloads after removing the preferences,
// because settings already loaded would otherwise reach the next test.
class Browser : public testing::Test {
protected:
  void SetUp() override {
    bm::test::writePreferences("{'OpenTabBackgroundChrome': True, 'Notification': False}");
    bm::test::reloadSettings();
    calls.clear();
    bm::hosts::setCallObserver(record);
  }
  void TearDown() override {
    bm::hosts::setCallObserver(nullptr);
    bm::test::removePreferences();
    bm::test::reloadSettings();
  }
};

// What Chrome's tab controller was handed, copied while it had it.
std::vector<uint8_t> recordBytes;
std::string recordText;
// Lies directly before the characters of the text. With eight-byte size_t the fields sit 24, 16
// and 8 bytes before the first character, and four bytes of padding complete the 24 that
// keepRecord steps back.
struct TextHeader {
  size_t length, capacity;
  int referenceCount;
};
TextHeader recordHeader;
int recordTransition = -1;

// Stands in for the tab controller's method. The record begins with a pointer to the text's
// characters; the text and its header are copied as well, so the checks need no memory of the
// caller's after the call. Answering nil means that no tab is handed back.
id keepRecord(id, SEL, const void *record, int transition) {
  const auto *bytes = static_cast<const uint8_t *>(record);
  recordBytes.assign(bytes, bytes + 96);
  const char *text = *static_cast<const char *const *>(record);
  recordText = text;
  std::memcpy(&recordHeader, text - 24, sizeof recordHeader);
  recordTransition = transition;
  return nil;
}

// Leaves freed blocks of a record's size, every byte set, where the next allocations of that size
// are taken from: a record made after it is zero where it says so only because it was made so.
void dirtyRecordSizedMemory() {
  std::vector<void *> blocks;
  for (int i = 0; i < 64; ++i) {
    blocks.push_back(::operator new(96, std::align_val_t(8)));
    std::memset(blocks.back(), 0xa5, 96);
  }
  for (void *block : blocks)
    ::operator delete(block, std::align_val_t(8));
}

TEST_F(Browser, ChromeIsHandedTheRecordOfTheURL) {
  class_replaceMethod("BrowserViewController"_cls, "addSelectedTabWithURL:transition:"_sel,
                      reinterpret_cast<IMP>(keepRecord), "@@:^vi");
  id controller = send<id>(send<id>("MainController"_cls, "alloc"_sel), "init"_sel);
  const char *address = "http://example.com/a?b=c&d=%20e#f";
  for (bool mobilizer : {false, true}) {
    bm::test::writePreferences(mobilizer ? "{'OpenTabBackgroundChrome': True, 'Mobilizer': True}"
                                         : "{'OpenTabBackgroundChrome': True}");
    bm::test::reloadSettings();
    recordBytes.clear();
    id given = url(address);
    dirtyRecordSizedMemory();
    send(controller, "openURLInNewTabForBackgroundTask:"_sel, given);
    ASSERT_EQ(recordBytes.size(), 96u);
    const std::string expected =
        std::string(mobilizer ? "http://www.instapaper.com/m?u=" : "") + address;
    EXPECT_EQ(recordText, expected);
    EXPECT_EQ(recordHeader.length, expected.size()) << "a reference-counted string's header";
    EXPECT_GE(recordHeader.capacity, expected.size());
    EXPECT_EQ(recordHeader.referenceCount, 0) << "one owner";
    EXPECT_EQ(recordBytes[8], 1);
    for (int i = 9; i < 16; ++i)
      EXPECT_EQ(recordBytes[i], 0) << i;
    for (int component = 0; component < 8; ++component) {
      int32_t begin, length;
      std::memcpy(&begin, recordBytes.data() + 16 + component * 8, 4);
      std::memcpy(&length, recordBytes.data() + 20 + component * 8, 4);
      EXPECT_EQ(begin, 0);
      EXPECT_EQ(length, -1);
    }
    for (int i = 80; i < 96; ++i)
      EXPECT_EQ(recordBytes[i], 0) << i;
    EXPECT_EQ(recordTransition, 0);
  }
  send(controller, "release"_sel);
}

// A launch without options is answered YES and one with the ftp URL NO, whether the tab preference
// is on or absent, so the library must pass on both answers unchanged.
TEST_F(Browser, ChromesLaunchAnswerIsTheHosts) {
  id controller = send<id>(send<id>("MainController"_cls, "alloc"_sel), "init"_sel);
  id refused = send<id>("NSDictionary"_cls, "dictionaryWithObject:forKey:"_sel,
                        url("ftp://example.com/"), nsstring("UIApplicationLaunchOptionsURLKey"));
  for (const char *preferences : {"{'OpenTabBackgroundChrome': True}", "{}"}) {
    bm::test::writePreferences(preferences);
    bm::test::reloadSettings();
    EXPECT_TRUE(send<BOOL>(controller, "application:didFinishLaunchingWithOptions:"_sel, nil, nil));
    EXPECT_FALSE(
        send<BOOL>(controller, "application:didFinishLaunchingWithOptions:"_sel, nil, refused));
    send(controller, "applicationDidBecomeActive:"_sel, nil);
  }
  send(controller, "release"_sel);
}

// A Chrome whose tab controller has no addSelectedTabWithURL:transition: (a build with another
// tab call) opens nothing and asks for no banner.
id plainController(id, SEL) {
  static id const controller = send<id>(send<id>("NSObject"_cls, "alloc"_sel), "init"_sel);
  return controller;
}

TEST_F(Browser, ChromeWithoutTheTabCallOpensNothing) {
  bm::test::clearRecordedCalls();
  id chrome = send<id>(send<id>("MainController"_cls, "alloc"_sel), "init"_sel);
  IMP own = class_replaceMethod("MainController"_cls, "mainBVC"_sel,
                                reinterpret_cast<IMP>(plainController), "@@:");
  send(chrome, "openURLInNewTabForBackgroundTask:"_sel, url("http://example.com/other"));
  class_replaceMethod("MainController"_cls, "mainBVC"_sel, own, "@@:");
  EXPECT_TRUE(calls.empty()) << "no tab";
  EXPECT_TRUE(bm::test::RecordedCalls()->sent.empty()) << "and no banner request";
  send(chrome, "release"_sel);
}

// Chrome's lifecycle hooks run Chrome's own methods first, the option on or off.
TEST_F(Browser, ChromesLifecycleRunsItsOwnMethods) {
  id controller = send<id>(send<id>("MainController"_cls, "alloc"_sel), "init"_sel);
  for (const char *preferences : {"{'OpenTabBackgroundChrome': True}", "{}"}) {
    bm::test::writePreferences(preferences);
    bm::test::reloadSettings();
    calls.clear();
    send<BOOL>(controller, "application:didFinishLaunchingWithOptions:"_sel, nil, nil);
    send(controller, "applicationDidBecomeActive:"_sel, nil);
    send(controller, "applicationDidEnterBackground:"_sel, nil);
    send(controller, "applicationDidBecomeActive:"_sel, nil);
    std::vector<std::string> seen;
    for (const Call &call : calls)
      seen.push_back(call.what);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "application:didFinishLaunchingWithOptions:", "applicationDidBecomeActive:",
                        "applicationDidEnterBackground:", "applicationDidBecomeActive:"}))
        << preferences;
  }
  send(controller, "release"_sel);
}

// Builds of the browsers without the calls of today's (--classes=older-browsers): Safari with
// only the two-argument call, Chrome without mainBVC.
TEST_F(Browser, OlderSafariGetsTheTwoArgumentCall) {
  id safari = send<id>(send<id>("Application"_cls, "alloc"_sel), "init"_sel);
  // The fixture's preferences have no entry for this browser's tabs, so the call expected below
  // also shows that a missing entry counts as on.
  send(safari, "openURLInNewTabForBackgroundTask:"_sel, url("http://example.com/two"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "loadURLInNewWindow");
  EXPECT_EQ(calls[0].argument, 0) << "not animated";
  send(safari, "release"_sel);
}

TEST_F(Browser, OlderChromeOpensNothing) {
  bm::test::clearRecordedCalls();
  id chrome = send<id>(send<id>("MainController"_cls, "alloc"_sel), "init"_sel);
  // Leaves out the Notification entry that the fixture set to False, so the missing banner request
  // below cannot be put down to that entry.
  bm::test::writePreferences("{'OpenTabBackgroundChrome': True}");
  bm::test::reloadSettings();
  send(chrome, "openURLInNewTabForBackgroundTask:"_sel, url("http://example.com/none"));
  EXPECT_TRUE(calls.empty()) << "no mainBVC: no tab";
  EXPECT_TRUE(bm::test::RecordedCalls()->sent.empty()) << "and no banner request";
  send(chrome, "release"_sel);
}

TEST_F(Browser, SafarisSuspensionGuard) {
  id safari = send<id>(send<id>("Application"_cls, "alloc"_sel), "init"_sel);
  // The guard is expected only before 7.0, and there only while SafariSurvivor is not written as
  // False. So before 7.0 the empty preferences give NO and the written False gives YES; from 7.0
  // on both give YES. The host's method must run once in every case, even when the answer is
  // changed to NO.
  const bool guarded = kCFCoreFoundationVersionNumber < kCFCoreFoundationVersionNumber_iOS_7_0;
  for (const char *preferences : {"{}", "{'SafariSurvivor': False}"}) {
    bm::test::writePreferences(preferences);
    bm::test::reloadSettings();
    calls.clear();
    const bool survivor = std::string(preferences) == "{}";
    EXPECT_EQ(send<BOOL>(safari, "_suspendForEventsOnly:"_sel, BOOL(YES)) != 0,
              !(guarded && survivor))
        << preferences;
    ASSERT_EQ(calls.size(), 1u) << "the host's own method ran";
    EXPECT_EQ(calls[0].what, "_suspendForEventsOnly:");
  }
  send(safari, "release"_sel);
}

// Safari's lifecycle hooks run Safari's own methods first, whatever they then do with the watch.
TEST_F(Browser, SafarisLifecycleRunsItsOwnMethods) {
  id safari = send<id>(send<id>("Application"_cls, "alloc"_sel), "init"_sel);
  const bool ownEntry = kCFCoreFoundationVersionNumber >= kCFCoreFoundationVersionNumber_iOS_4_1;
  send(safari, "applicationDidFinishLaunching:"_sel, nil);
  send(safari, "applicationDidBecomeActive:"_sel, nil);
  send(safari, "applicationDidEnterBackground:"_sel, nil);
  send(safari, "applicationDidBecomeActive:"_sel, nil);
  std::vector<std::string> seen;
  for (const Call &call : calls)
    seen.push_back(call.what);
  std::vector<std::string> expected{"applicationDidFinishLaunching:",
                                    "applicationDidBecomeActive:"};
  if (ownEntry)
    expected.push_back("applicationDidEnterBackground:");
  expected.push_back("applicationDidBecomeActive:");
  EXPECT_EQ(seen, expected);
  send(safari, "release"_sel);
}

TEST_F(Browser, SafariOpensInTheForegroundWithoutAnimation) {
  id safari = send<id>(send<id>("Application"_cls, "alloc"_sel), "init"_sel);
  send(safari, "openURLInNewTabForBackgroundTask:"_sel, url("http://example.com/three"));
  // Stops the test unless exactly one call came, since calls[0] below must exist.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "loadURLInNewWindow");
  EXPECT_EQ(calls[0].argument, 0);

  bm::test::writePreferences("{'OpenTabBackgroundSafari': False}");
  bm::test::reloadSettings();
  // Forgets the call of the first opening, so an empty list afterwards proves that the
  // switched-off opening made none.
  calls.clear();
  send(safari, "openURLInNewTabForBackgroundTask:"_sel, url("http://example.com/off"));
  EXPECT_TRUE(calls.empty());
  send(safari, "release"_sel);
}

} // namespace
