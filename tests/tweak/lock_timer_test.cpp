// SpringBoard's lock-time sleep timer, in the generation of the running platform: the lock
// screen manager from iOS 7, the lock controller before. The messages leave this process (seen as
// sent) for backboardd, here a peer serving its name, or, before iOS 6, for SpringBoard's own
// service.
#include "calls.h"
#include "library.h"
#include "observer.h"

#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

using bm::test::RecordedCalls;
using Clock = std::chrono::steady_clock;

bool lockScreenGeneration() {
  return kCFCoreFoundationVersionNumber >= kCFCoreFoundationVersionNumber_iOS_7_0;
}

id lockObject() {
  return lockScreenGeneration() ? send<id>("SBLockScreenManager"_cls, "sharedInstance"_sel)
                                : send<id>("SBAwayController"_cls, "sharedAwayController"_sel);
}

void lock() {
  if (lockScreenGeneration())
    send(lockObject(), "lockUIFromSource:withOptions:"_sel, 0, nil);
  else
    send(lockObject(), "lock"_sel);
}

void unlock() {
  if (lockScreenGeneration())
    send(lockObject(), "unlockUIFromSource:withOptions:"_sel, 0, nil);
  else
    send(lockObject(), "unlockWithSound:"_sel, BOOL(NO));
}

// When this process sent each lock message (an id, 44 bytes, no payload).
std::vector<Clock::time_point> sentAt(int32_t id) {
  RecordedCalls recorded;
  std::vector<Clock::time_point> times;
  for (const auto &sent : recorded->sent) {
    const mach_msg_header_t header = sent.header();
    if (header.msgh_id == id && header.msgh_size == 44 && header.msgh_bits == 0x13 &&
        sent.result == KERN_SUCCESS)
      times.push_back(sent.at);
  }
  return times;
}

// What happened around the lock object, in order: the host's lock notifications, delayed performs
// being scheduled ("schedule SELECTOR", with the delay) and allowIdleSleep being called.
struct Event {
  std::string what;
  double value;
  Clock::time_point at;
};
std::vector<Event> events;

void observe(id, const char *call, long argument) {
  events.push_back({call, double(argument), Clock::now()});
}

void recordingPerform(id self, SEL _cmd, SEL selector, id object, double delay) {
  events.push_back({std::string("schedule ") + sel_getName(selector), delay, Clock::now()});
  callIMP<void>(class_getMethodImplementation("NSObject"_cls, _cmd), self, _cmd, selector, object,
                delay);
}

std::vector<Event> eventsNamed(const std::string &what) {
  std::vector<Event> found;
  for (const Event &event : events)
    if (event.what == what)
      found.push_back(event);
  return found;
}

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

class LockTimer : public testing::Test {
protected:
  static void SetUpTestSuite() {
    // Watches the delayed performs of the lock object's class.
    class_addMethod(object_getClass(lockObject()), "performSelector:withObject:afterDelay:"_sel,
                    reinterpret_cast<IMP>(recordingPerform), "v@::@d");
  }
  void SetUp() override {
    bm::test::removePreferences();
    bm::test::reloadSettings();
    bm::test::clearRecordedCalls();
    events.clear();
    bm::hosts::setCallObserver(observe);
  }
  void TearDown() override { bm::hosts::setCallObserver(nullptr); }

  // backboardd's service, which SpringBoard serves itself before iOS 6.
  std::unique_ptr<bm::test::Process> startBackboardd(int messages) {
    if (kCFCoreFoundationVersionNumber < kCFCoreFoundationVersionNumber_iOS_6_0)
      return nullptr;
    auto service =
        bm::test::startDevicePeer({"serve", "Brightmantle.backboardd", std::to_string(messages)});
    EXPECT_TRUE(bm::test::waitForOutput(*service, "registered kr=0")) << service->output();
    return service;
  }
};

TEST_F(LockTimer, TimesOutPreventSleepTimeAfterTheLastLock) {
  auto backboardd = startBackboardd(3);
  lock();
  bm::test::runFor(2);
  unlock();
  EXPECT_EQ(sentAt(MessageIdUnlocked).size(), 1u);
  // The host's own lock and unlock steps ran beneath the hooks.
  if (lockScreenGeneration()) {
    EXPECT_EQ(eventsNamed("_postLockCompletedNotification:").size(), 2u);
  } else {
    EXPECT_EQ(eventsNamed("lock").size(), 1u);
    EXPECT_EQ(eventsNamed("_disablePluginControllersForUnlock").size(), 1u);
  }

  lock();
  bm::test::runFor(3);
  lock();
  const Clock::time_point lastLock = Clock::now();
  ASSERT_TRUE(bm::test::runUntil([] { return !sentAt(MessageIdLockTimeout).empty(); }, 15));
  // Unlocked again within the second after the timer fired.
  unlock();
  const std::vector<Clock::time_point> timeouts = sentAt(MessageIdLockTimeout);
  ASSERT_EQ(timeouts.size(), 1u) << "the earlier timers were cancelled";
  EXPECT_NEAR(seconds(timeouts[0] - lastLock), 10, 0.5);
  EXPECT_EQ(sentAt(MessageIdUnlocked).size(), 2u);

  // allowIdleSleep still follows a second after the timeout.
  ASSERT_TRUE(bm::test::runUntil([] { return !eventsNamed("allowIdleSleep").empty(); }, 3));
  EXPECT_NEAR(seconds(eventsNamed("allowIdleSleep")[0].at - timeouts[0]), 1, 0.3);
  if (lockScreenGeneration())
    EXPECT_EQ(eventsNamed("allowIdleSleep").size(), 1u);

  if (backboardd) {
    EXPECT_EQ(backboardd->wait(), 0) << backboardd->output();
    const std::string output = backboardd->output();
    const size_t first = output.find("got id=1 ");
    const size_t timeout = output.find("got id=2 ");
    EXPECT_LT(first, timeout) << output;
    EXPECT_NE(output.find("got id=1 ", timeout), std::string::npos) << output;
  } else {
    // SpringBoard's own service has handled both: the flag is clear again.
    bm::test::runFor(0.5);
    EXPECT_FALSE(bm::test::sleepAllowed());
  }
}

TEST_F(LockTimer, TheDelayIsPreventSleepTimeOfAtLeastTenSeconds) {
  auto backboardd = startBackboardd(5);
  const struct {
    const char *preferences;
    double delay;
  } cases[] = {{"{}", 10},
               {"{'PreventSleepTime': 0}", 10},
               {"{'PreventSleepTime': 5}", 10},
               {"{'PreventSleepTime': 10}", 10},
               {"{'PreventSleepTime': 12.5}", 12.5}};
  std::vector<std::string> dictionaries;
  for (const auto &c : cases)
    dictionaries.push_back(c.preferences);
  const bm::test::PreferenceFiles files(dictionaries);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].preferences);
    files.use(i);
    bm::test::reloadSettings();
    events.clear();
    lock();
    std::vector<std::string> order;
    for (const Event &event : events)
      order.push_back(event.what);
    const std::vector<Event> timers = eventsNamed("schedule postBrightmantle600SecNotification");
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].value, cases[i].delay);
    // The lock controller's own lock runs with the timer already pending; the lock screen
    // manager's notification has completed before the timer is scheduled.
    const std::vector<std::string> expected =
        lockScreenGeneration()
            ? std::vector<std::string>{"_postLockCompletedNotification:",
                                       "schedule postBrightmantle600SecNotification"}
            : std::vector<std::string>{"schedule postBrightmantle600SecNotification", "lock"};
    EXPECT_EQ(order, expected);
    unlock();
  }
}

TEST_F(LockTimer, AnUnlockWithoutTheServiceStillClearsAndCancels) {
  bm::test::allowIdleSleep();
  ASSERT_TRUE(bm::test::sleepAllowed());
  lock();
  bm::test::runFor(1);
  unlock();
  EXPECT_FALSE(bm::test::sleepAllowed());
  EXPECT_TRUE(sentAt(MessageIdUnlocked).empty());
  EXPECT_EQ(RecordedCalls()->lookUps, std::vector<std::string>{"Brightmantle.backboardd"});

  // The timer does not fire: no timeout is attempted.
  bm::test::runFor(10.5);
  EXPECT_EQ(RecordedCalls()->lookUps.size(), 1u);
  EXPECT_TRUE(eventsNamed("allowIdleSleep").empty());
}

} // namespace
