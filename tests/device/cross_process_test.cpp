// Run-loop ports, Darwin notifications, the general pasteboard and the timeline, across the
// processes of one device.
#include "device_support.h"

#include "bm/preferences.h"
#include "bm/timeline.h"
#include "objc/bridge.h"
#include "objc/property_list.h"

#include "bm/owners.h"
#include <CoreFoundation/CoreFoundation.h>
#include <mach/mach.h>

#include <servers/bootstrap.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

namespace {

using namespace bm::objc;
using namespace bm::objc::literals;
using bm::test::RunningDevice;
using bm::test::startPeer;

using bm::test::runFor;
using bm::test::runUntil;

// The ids in the order the callback ran. Its address is also the info pointer of the port's
// context, which the callback compares to show that the context reaches it.
std::vector<int> handledIds;
// Starts true and is and-ed with each message's answer, so a single callback off the main thread
// leaves it false for good.
bool handledOnMainThread = true;

void recordMessage(CFMachPortRef, void *msg, CFIndex size, void *info) {
  auto *header = static_cast<mach_msg_header_t *>(msg);
  EXPECT_EQ(static_cast<CFIndex>(header->msgh_size), size);
  EXPECT_EQ(info, &handledIds);
  // The id is noted before the header is overwritten below; the other way round each entry would
  // be -1.
  handledIds.push_back(header->msgh_id);
  handledOnMainThread &= send<BOOL>("NSThread"_cls, "isMainThread"_sel) == YES;
  header->msgh_id = -1; // the callback may rewrite the message
}

// Three messages are queued from this process and one from a peer before the run loop runs; then
// one run must hand over all four, in the order sent.
TEST(RunLoopPort, MessagesRunTheCallbackInOrderOnTheRunLoop) {
  RunningDevice::shared();
  CFMachPortContext context{0, &handledIds, nullptr, nullptr, nullptr};
  CFMachPortRef port = CFMachPortCreate(kCFAllocatorDefault, recordMessage, &context, nullptr);
  ASSERT_NE(port, nullptr);
  CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, port, 0);
  CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
  // The run loop keeps the source it serves; its maker lets go, as on the device.
  EXPECT_EQ(CFGetRetainCount(source), 2);
  // With the maker's reference gone, the source lives on the run loop's alone, and the messages
  // below must still arrive.
  CFRelease(source);
  // The name is how the peer, a process of its own, finds this port.
  ASSERT_EQ(bootstrap_register(bm::platform::taskBootstrapPort().get(), "test.runloop",
                               CFMachPortGetPort(port)),
            0);

  // Nobody receives yet, so these sends return only because the queue has room for them.
  for (int id = 1; id <= 3; ++id) {
    mach_msg_header_t header{MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0),
                             sizeof(mach_msg_header_t),
                             CFMachPortGetPort(port),
                             0,
                             0,
                             id};
    ASSERT_EQ(mach_msg(&header, MACH_SEND_MSG, sizeof header, 0, 0, 0, 0), KERN_SUCCESS);
  }
  // Started after the three sends above have returned, so its message, with id 4, stands behind
  // them in the queue.
  auto peer = startPeer({"send", "test.runloop", "4", "01020304"});
  EXPECT_TRUE(handledIds.empty()) << "nothing runs until the run loop does";
  ASSERT_TRUE(runUntil([] { return handledIds.size() == 4; })) << peer->output();
  EXPECT_EQ(handledIds, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(handledOnMainThread);
}

int notificationsSeen = 0;

// Three posts made while nobody takes delivery must reach the observer as one; a post made after
// that delivery counts anew.
TEST(DarwinNotifications, PostsBeforeDeliveryCoalesce) {
  RunningDevice::shared();
  CFNotificationCenterAddObserver(
      CFNotificationCenterGetDarwinNotifyCenter(), nullptr,
      [](CFNotificationCenterRef, void *, CFStringRef name, const void *, CFDictionaryRef) {
        EXPECT_EQ(utf8(toID(name)), "test.settingschanged");
        ++notificationsSeen;
      },
      reinterpret_cast<CFStringRef>(nsstring("test.settingschanged")), nullptr,
      CFNotificationSuspensionBehaviorCoalesce);

  // The peer has made its three posts and ended before the run loop is run below. Were it still
  // posting then, a delivery could fall between two posts and the count would be more than 1.
  auto peer = startPeer({"post", "test.settingschanged", "3"});
  ASSERT_EQ(peer->wait(), 0) << peer->output();
  ASSERT_TRUE(runUntil([] { return notificationsSeen > 0; }));
  // The wait above ends at the first delivery. This time lets a second one show itself, without
  // which the check for exactly 1 would prove little.
  runFor(0.2);
  EXPECT_EQ(notificationsSeen, 1);

  // The observer is still registered, and hears its own process's post too: the count goes from 1
  // to 2.
  CFNotificationCenterPostNotification(
      CFNotificationCenterGetDarwinNotifyCenter(),
      reinterpret_cast<CFStringRef>(nsstring("test.settingschanged")), nullptr, nullptr, true);
  EXPECT_TRUE(runUntil([] { return notificationsSeen == 2; }));
}

TEST(Pasteboard, ChangesAreSeenAcrossProcesses) {
  RunningDevice::shared();
  id pasteboard = send<id>("UIPasteboard"_cls, "generalPasteboard"_sel);
  // The counts below are relative to this one, since the device is shared and its pasteboard may
  // have been written before.
  const NSInteger start = send<NSInteger>(pasteboard, "changeCount"_sel);

  auto text = startPeer({"paste", "copied words"});
  ASSERT_EQ(text->wait(), 0) << text->output();
  EXPECT_EQ(send<NSInteger>(pasteboard, "changeCount"_sel), start + 1);
  EXPECT_EQ(utf8(send<id>(pasteboard, "string"_sel)), "copied words");
  EXPECT_EQ(send<id>(pasteboard, "URL"_sel), nullptr);

  // One write of a URL is one change, not two, though it can then be read both as a string and as
  // a URL. It also replaces the words copied before.
  auto url = startPeer({"pasteurl", "http://example.com/a?b=c"});
  ASSERT_EQ(url->wait(), 0) << url->output();
  EXPECT_EQ(send<NSInteger>(pasteboard, "changeCount"_sel), start + 2);
  EXPECT_EQ(utf8(send<id>(pasteboard, "string"_sel)), "http://example.com/a?b=c");
  EXPECT_EQ(utf8(send<id>(send<id>(pasteboard, "URL"_sel), "absoluteString"_sel)),
            "http://example.com/a?b=c");

  // This process's own write moves the same counter as the peer's two did, from start + 2 to start
  // + 3.
  send(pasteboard, "setString:"_sel, nsstring("again"));
  EXPECT_EQ(send<NSInteger>(pasteboard, "changeCount"_sel), start + 3);
}

// The Settings app and bmsim write the one preferences file at once: each write is whole, and
// neither fails because of the other (each renames a file of its own over it).
TEST(Preferences, TwoWritersAtOnceBothStore) {
  RunningDevice::shared();
  bm::test::TempDir folder;
  const std::string path = folder / "jp.kelvra.Brightmantle.plist";
  constexpr int kTimes = 300;
  // The peer stores into the same path while the loop below does, so the two writers' renames can
  // interleave.
  auto peer = startPeer({"store", path, std::to_string(kTimes)});
  int failed = 0;
  for (int i = 0; i < kTimes; ++i) {
    // Drained every round, so the strings of 300 rounds do not pile up.
    AutoreleasePool each;
    failed +=
        !bm::platform::storePreference(path, nsstring("own-" + std::to_string(i)), nsstring("y"));
  }
  // The peer must have ended before the file is read, so that no write is still to come.
  ASSERT_EQ(peer->wait(), 0) << peer->output();
  EXPECT_NE(peer->output().find("stored failed=0"), std::string::npos) << peer->output();
  EXPECT_EQ(failed, 0);
  // Only the form is checked, a dictionary that can be parsed, not which writer's keys are in it.
  EXPECT_TRUE(isKindOf(readPropertyList(path), "NSDictionary"_cls));
}

TEST(Timeline, EventsOfEveryProcessInOrder) {
  RunningDevice::shared();
  uint64_t next = 0;
  // Read only for next, the place after the events already there; the later read then starts with
  // this test's own.
  bm::platform::readEvents(0, &next);
  ASSERT_TRUE(bm::platform::reportEvent("device.lock"));
  auto peer = startPeer({"event", "app.tick", "com.example.radio"});
  // Waiting for the peer puts its event surely between the two this process reports.
  ASSERT_EQ(peer->wait(), 0) << peer->output();
  ASSERT_TRUE(bm::platform::reportEvent("banner", {{"title", "Safari"}, {"message", "a\tb"}}));

  std::vector<bm::platform::TimelineEvent> events = bm::platform::readEvents(next);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "device.lock");
  EXPECT_EQ(events[0].process, "cross_process_tests");
  EXPECT_EQ(events[1].name, "app.tick");
  EXPECT_EQ(events[1].process, "mach_peer");
  EXPECT_EQ(events[1].field("id"), "com.example.radio");
  // The tab reported in "a\tb" comes back as a space.
  EXPECT_EQ(events[2].field("message"), "a b");
  // Less or equal, as events reported close together may carry the same time.
  EXPECT_LE(events[0].seconds, events[2].seconds);

  // Only the device's events: a name off the list, or a field its kind does not declare (which no
  // scenario could expect), is refused.
  bm::platform::readEvents(0, &next);
  EXPECT_FALSE(bm::platform::reportEvent("app.nap", {{"id", "com.example.radio"}}));
  EXPECT_FALSE(bm::platform::reportEvent("app.tick", {{"bundle", "com.example.radio"}}));
  // A refused event leaves no trace: nothing follows the place noted just before the two reports.
  EXPECT_TRUE(bm::platform::readEvents(next).empty());
  EXPECT_TRUE(bm::platform::reportEvent("injection.load", {{"library", "/x.dylib"}}));
}

} // namespace
