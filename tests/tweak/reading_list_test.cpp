// Reading-list adding in SpringBoard where scenarios cannot look: the stop that every settings
// load runs while the option is off, and the banner's fields in their order.
#include "library.h"
#include "observer.h"

#include "bm/application.h"
#include "bm/timeline.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

// Checks two reading-list paths by recording what the library does to its host. The first test
// puts a recorder over the application's task-ending method, reloads the settings three times and
// compares the task numbers collected under a lock. The second calls the library's banner function
// directly while an observer notes each call by name, then checks their order and the finished
// bulletin's message and dates.
std::vector<NSUInteger> endedTasks;
IMP platformEndTask;

std::mutex endedLock;
void recordEndTask(id self, SEL _cmd, NSUInteger task) {
  {
    std::lock_guard g(endedLock);
    endedTasks.push_back(task);
  }
  // Forwarded after the lock is released, so the platform's own code never runs while endedLock is
  // held.
  callIMP<void>(platformEndTask, self, _cmd, task);
}

std::vector<std::string> fields;
std::string message;
bool sameDates = false;
long feed = -1;

void recordBulletin(id bulletin, const char *call, long value) {
  fields.push_back(call);
  if (std::string(call) == "observer:addBulletin:forFeed:") {
    feed = value;
    message = utf8(send<id>(bulletin, "message"_sel));
    id date = send<id>(bulletin, "date"_sel);
    sameDates = date && date == send<id>(bulletin, "lastInterruptDate"_sel);
  }
}

std::vector<std::string> addedSince(uint64_t from) {
  std::vector<std::string> added;
  for (const bm::platform::TimelineEvent &event : bm::platform::readEvents(from))
    if (event.name == "readinglist.add")
      added.push_back(event.field("url"));
  return added;
}

void copy(const char *text) {
  send(send<id>("UIPasteboard"_cls, "generalPasteboard"_sel), "setString:"_sel, nsstring(text));
}

// The library's settings load runs before SpringBoard's application object exists: with the
// option on it starts nothing, and SpringBoard's start begins the watch, which hands on only what
// is copied from then on. (In a process of its own: the application object is made here.)
TEST(ReadingList, TheWatchBeginsWithSpringBoardNotBeforeIt) {
  ASSERT_EQ(send<id>("UIApplication"_cls, "sharedApplication"_sel), nil);
  bm::test::writePreferences("{'AddToReadingList': True}");
  bm::test::reloadSettings();
  bm::test::runFor(1.5);
  uint64_t from = 0;
  bm::platform::readEvents(0, &from);
  copy("http://before.example/"); // just before SpringBoard's start
  bm::platform::makeSharedApplication("SpringBoard");
  bm::test::runFor(2.5);
  EXPECT_EQ(addedSince(from), std::vector<std::string>{}) << "copied before SpringBoard started";
  copy("http://after.example/");
  bm::test::runFor(2.5);
  EXPECT_EQ(addedSince(from), std::vector<std::string>{"http://after.example/"});
  bm::test::removePreferences();
  bm::test::reloadSettings();
  bm::test::runFor(2.5); // the watch's last pass, and the end of its task
}

TEST(ReadingList, EverySettingsLoadWhileOffEndsTheTaskHeld) {
  platformEndTask = class_getMethodImplementation("UIApplication"_cls, "endBackgroundTask:"_sel);
  class_addMethod("SpringBoard"_cls, "endBackgroundTask:"_sel, reinterpret_cast<IMP>(recordEndTask),
                  "v@:Q");
  bm::platform::makeSharedApplication("SpringBoard");
  // Without WebReadingList (before iOS 6) there is no watch, and no stop either.
  const bool readingList = objc_getClass("WebReadingList") != nullptr;
  for (int load = 1; load <= 3; ++load) {
    bm::test::reloadSettings();
    if (readingList)
      EXPECT_TRUE(bm::test::runUntil(
          [&] {
            std::lock_guard g(endedLock);
            return endedTasks.size() == size_t(load);
          },
          5))
          << load;
  }
  if (!readingList)
    bm::test::runFor(1.5);
  std::lock_guard g(endedLock);
  const std::vector<NSUInteger> expected =
      readingList ? std::vector<NSUInteger>{0, 0, 0} : std::vector<NSUInteger>{};
  EXPECT_EQ(endedTasks, expected) << "no watch ever ran";
}

TEST(ReadingList, TheBannerSetsItsFieldsInOrder) {
  auto post = bm::test::libraryFunction<void()>("postReadingListBanner");
  bm::hosts::setCallObserver(recordBulletin);
  post(); // nothing copied yet
  EXPECT_EQ(message, "Added to ReadingList");
  const std::vector<std::string> order{"title",
                                       "message",
                                       "sectionID",
                                       "bulletinID",
                                       "clearable",
                                       "date",
                                       "defaultAction",
                                       "publisherBulletinID",
                                       "recordID",
                                       "lastInterruptDate",
                                       "observer:addBulletin:forFeed:"};
  EXPECT_EQ(fields, order);
  EXPECT_TRUE(sameDates) << "the date and the last interrupt date are one time";
  EXPECT_EQ(feed, 0) << "the banner's feed";

  fields.clear();
  send(send<id>("UIPasteboard"_cls, "generalPasteboard"_sel), "setString:"_sel,
       nsstring("see http://example.com/"));
  post();
  EXPECT_EQ(message, "Added to ReadingList see http://example.com/");
  bm::hosts::setCallObserver(nullptr);
}

} // namespace
