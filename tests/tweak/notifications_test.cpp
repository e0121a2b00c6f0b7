// Narration the user of an opened tab: the banner SpringBoard shows for a browser's request, the
// pid question, and the browser's side (a request to SpringBoard, or a local notification
// before iOS 5).
#include "bm/application.h"
#include "bm/timeline.h"
#include "calls.h"
#include "library.h"
#include "observer.h"

#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

// Holds copies of the bulletin's values, so the checks do not depend on the bulletin still being
// alive. The order of the fields is the order in which recordBulletin fills them.
struct Shown {
  std::string how, title, message, section, bulletinID, launches;
  bool clearable;
  long feed;
};
std::vector<Shown> shown;

// For selectors without arguments that return an object. A plain value such as clearable must be
// read with its own return type.
std::string text(id object, const char *selectorName) {
  return utf8(send<id>(object, sel_registerName(selectorName)));
}

void recordBulletin(id bulletin, const char *call, long argument) {
  // Made a string so that the comparison below goes by content; two char pointers would be
  // compared by address.
  const std::string how = call;
  // Other observed calls are dropped. A banner shown both ways would leave two entries, which the
  // tests' count of one rules out.
  if (how != "_queueBulletin:" && how != "observer:addBulletin:forFeed:")
    return;
  shown.push_back({how, text(bulletin, "title"), text(bulletin, "message"),
                   text(bulletin, "sectionID"), text(bulletin, "bulletinID"),
                   text(send<id>(bulletin, "defaultAction"_sel), "launchBundleID"),
                   send<BOOL>(bulletin, "clearable"_sel) != 0, argument});
}

// A null argument leaves its key out altogether, since a dictionary raises on a nil object. That
// is how the tests make requests with a part missing.
id request(const char *bundleIdentifier, const char *url) {
  id info = send<id>("NSMutableDictionary"_cls, "dictionary"_sel);
  if (bundleIdentifier)
    send(info, "setObject:forKey:"_sel, nsstring(bundleIdentifier), nsstring("bundleIdentifier"));
  if (url)
    send(info, "setObject:forKey:"_sel, send<id>("NSURL"_cls, "URLWithString:"_sel, nsstring(url)),
         nsstring("URL"));
  return info;
}

// SpringBoard's side, in SpringBoard.
class Banner : public testing::Test {
protected:
  static void SetUpTestSuite() {
    id controller = send<id>("SBApplicationController"_cls, "sharedInstance"_sel);
    // The Ref takes over the reference that alloc gave and drops it when this function ends; from
    // then on the application lives by the controller's list.
    Ref<> safari = Ref<>::adopt(send<id>(send<id>("SBApplication"_cls, "alloc"_sel),
                                         "initWithBundleIdentifier:displayName:"_sel,
                                         nsstring("com.apple.mobilesafari"), nsstring("Safari")));
    // The pid test asks for this number, so the two must change together.
    send(safari.get(), "setPid:"_sel, pid_t(4321));
    send(controller, "addApplication:"_sel, safari.get());
  }
  void SetUp() override {
    shown.clear();
    bm::hosts::setCallObserver(recordBulletin);
  }
  void TearDown() override { bm::hosts::setCallObserver(nullptr); }
  // Calls the handler directly, with no message between processes, so the observer has recorded
  // any banner by the time this returns. The pool releases what one request leaves behind before
  // the next.
  static void post(id info) {
    AutoreleasePool pool;
    send(send<id>("Brightmantle"_cls, "sharedInstance"_sel), "postNotification:userInfo:"_sel, nil,
         info);
  }
};

TEST_F(Banner, ShowsWhatTheBrowserOpened) {
  // The host's version decides which of the two calls has to show the banner.
  const bool queues = kCFCoreFoundationVersionNumber >= kCFCoreFoundationVersionNumber_iOS_7_0;
  // Nothing copied yet: without a URL the message says no more than "Opened".
  post(request("com.apple.mobilesafari", nullptr));
  // This case has to come first: once the pasteboard holds text, a request without a URL no longer
  // gives the bare "Opened".
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].message, "Opened");

  shown.clear();
  post(request("com.apple.mobilesafari", "http://example.com/a?b=c"));
  ASSERT_EQ(shown.size(), 1u) << "one way of showing, once";
  const Shown &banner = shown[0];
  EXPECT_EQ(banner.how, queues ? "_queueBulletin:" : "observer:addBulletin:forFeed:");
  EXPECT_EQ(banner.title, "Safari");
  EXPECT_EQ(banner.message, "Opened http://example.com/a?b=c");
  EXPECT_EQ(banner.section, "com.apple.mobilesafari");
  EXPECT_EQ(banner.bulletinID, "jp.kelvra.brightmantle/banner");
  EXPECT_TRUE(banner.clearable);
  EXPECT_EQ(banner.launches, "com.apple.mobilesafari");
  EXPECT_EQ(banner.feed, 0);

  // Without a URL, the pasteboard's text; an unknown application, no title.
  shown.clear();
  // The text stays on the pasteboard after this, so requests without a URL can only be tried bare
  // above this line.
  send(send<id>("UIPasteboard"_cls, "generalPasteboard"_sel), "setString:"_sel, nsstring("abc"));
  post(request("com.example.unknown", nullptr));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].message, "Opened abc");
  // An application the controller does not know costs the banner its title, not its showing.
  EXPECT_EQ(shown[0].title, "");

  shown.clear();
  post(request(nullptr, "http://example.com/"));
  EXPECT_TRUE(shown.empty()) << "a request without a bundle identifier shows nothing";
}

// A request comes from another process: a value of another kind under either key, or a request
// that is not a dictionary, shows nothing and brings nothing down.
TEST_F(Banner, ARequestOfAnotherShapeShowsNothing) {
  AutoreleasePool pool;
  id url = send<id>("NSURL"_cls, "URLWithString:"_sel, nsstring("http://example.com/"));
  id string = nsstring("http://example.com/");
  id number = send<id>("NSNumber"_cls, "numberWithInt:"_sel, 7);
  id dictionary = send<id>("NSDictionary"_cls, "dictionary"_sel);
  id array = send<id>("NSArray"_cls, "arrayWithObject:"_sel, string);
  // The first argument must not be nil, because the dictionary would raise; a nil address just
  // leaves the key out.
  auto with = [](id bundleIdentifier, id address) {
    id info = send<id>("NSMutableDictionary"_cls, "dictionary"_sel);
    send(info, "setObject:forKey:"_sel, bundleIdentifier, nsstring("bundleIdentifier"));
    if (address)
      send(info, "setObject:forKey:"_sel, address, nsstring("URL"));
    return info;
  };
  // Where the URL is the wrong part, the bundle identifier is a good one, so only the URL's kind
  // can be what stops the banner. The last two are no dictionaries at all, and fail if a key is
  // asked of them unchecked.
  const struct {
    const char *what;
    id info;
  } cases[] = {
      {"a URL as bundle identifier", with(url, url)},
      {"a number as bundle identifier", with(number, url)},
      {"a dictionary as bundle identifier", with(dictionary, nil)},
      {"a string as URL", with(nsstring("com.apple.mobilesafari"), string)},
      {"a number as URL", with(nsstring("com.apple.mobilesafari"), number)},
      {"an array as URL", with(nsstring("com.apple.mobilesafari"), array)},
      {"an array as request", array},
      {"a string as request", string},
  };
  // The list is not cleared between cases: a banner from one would also fail those after it, and
  // the count of one below.
  for (const auto &c : cases) {
    post(c.info);
    EXPECT_TRUE(shown.empty()) << c.what;
  }
  post(with(nsstring("com.apple.mobilesafari"), url));
  ASSERT_EQ(shown.size(), 1u) << "SpringBoard still shows a good request";
  EXPECT_EQ(shown[0].message, "Opened http://example.com/");
}

TEST_F(Banner, AnswersWhichApplicationRunsUnderAPid) {
  AutoreleasePool pool;
  auto ask = [](int pid) {
    id info = send<id>("NSDictionary"_cls, "dictionaryWithObject:forKey:"_sel,
                       send<id>("NSNumber"_cls, "numberWithInt:"_sel, pid), nsstring("pid"));
    return send<id>(send<id>("Brightmantle"_cls, "sharedInstance"_sel),
                    "bundleIdentifier:userInfo:"_sel, nil, info);
  };
  id known = ask(4321);
  // The description of a string is the string itself, which lets text() read a plain value.
  EXPECT_EQ(text(send<id>(known, "objectForKey:"_sel, nsstring("bundleIdentifier")), "description"),
            "com.apple.mobilesafari");
  // The answer holds the bundle identifier and nothing else; for a pid that no application has, it
  // holds nothing.
  EXPECT_EQ(send<NSUInteger>(known, "count"_sel), 1u);
  EXPECT_EQ(send<NSUInteger>(ask(999999), "count"_sel), 0u);
  // Without a pid, or with one that is no number, the question is the one for pid 0 (the
  // intValue of nothing), whatever the platform answers to that: here an application that does
  // not run has pid 0.
  bm::test::addRunningApplication("com.example.stopped", "Stopped", 0);
  // Like ask, but with the whole dictionary left to the caller, so that it can be empty, wrong or
  // nil.
  auto answer = [](id info) {
    return send<id>(send<id>("Brightmantle"_cls, "sharedInstance"_sel),
                    "bundleIdentifier:userInfo:"_sel, nil, info);
  };
  id none = send<id>("NSDictionary"_cls, "dictionary"_sel);
  id notANumber = send<id>("NSDictionary"_cls, "dictionaryWithObject:forKey:"_sel,
                           send<id>("NSArray"_cls, "array"_sel), nsstring("pid"));
  // Each answer is compared with the one for pid 0 and not with a fixed value. A nil answer fails
  // too, since a message to nil returns NO.
  for (id info : {none, notANumber, id(nil)})
    EXPECT_TRUE(send<BOOL>(answer(info), "isEqual:"_sel, ask(0))) << text(info, "description");
}

// The browser's side, in Safari, with SpringBoard running beside it.
std::vector<bm::platform::TimelineEvent> eventsNamed(const char *name) {
  // Reads the timeline from its start each time, so the counts below include what earlier steps
  // left there.
  std::vector<bm::platform::TimelineEvent> found;
  for (auto &event : bm::platform::readEvents(0))
    if (event.name == name)
      found.push_back(event);
  return found;
}

TEST(OpenedNotification, ABannerFromIOS5AndALocalNotificationBefore) {
  auto springBoard =
      bm::test::startRole("SpringBoard", "com.apple.springboard", "com.apple.mobilesafari");
  bm::platform::makeSharedApplication("UIApplication");
  auto postOpened = bm::test::libraryFunction<void(id)>("postOpenedNotification");
  const double version = kCFCoreFoundationVersionNumber;
  AutoreleasePool pool;
  auto url = [](const std::string &text) {
    return send<id>("NSURL"_cls, "URLWithString:"_sel, nsstring(text));
  };

  // 675 is the first version that sends a request to SpringBoard; 674.9, further down, still takes
  // the local notification.
  kCFCoreFoundationVersionNumber = 675;
  postOpened(url("http://example.com/inline"));
  // An archive longer than 4096 bytes goes out of line and gives the same banner.
  const std::string longURL = "http://example.com/" + std::string(5000, 'x');
  postOpened(url(longURL));
  // SpringBoard shows the banners in its own time, so both are awaited before any is read. Their
  // order must be that of the two posts.
  EXPECT_TRUE(bm::test::runUntil([] { return eventsNamed("banner").size() >= 2; }, 10))
      << springBoard->output();
  const auto banners = eventsNamed("banner");
  ASSERT_EQ(banners.size(), 2u);
  EXPECT_EQ(banners[0].field("message"), "Opened http://example.com/inline");
  EXPECT_EQ(banners[0].field("title"), "Safari");
  EXPECT_EQ(banners[0].field("section"), "com.apple.mobilesafari");
  // (The timeline keeps the first few kilobytes of a value.)
  EXPECT_EQ(banners[1].field("message").substr(0, 1000), ("Opened " + longURL).substr(0, 1000));

  kCFCoreFoundationVersionNumber = 674.9;
  // Forgets the two requests sent above, so that an empty list proves that this post sent none.
  bm::test::clearRecordedCalls();
  postOpened(url("http://example.com/old"));
  // Read without waiting: the notification is posted in this process, before postOpened returns.
  const auto notifications = eventsNamed("notification");
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0].field("body"), "Opened http://example.com/old");
  EXPECT_EQ(notifications[0].field("action"), "Open");
  EXPECT_EQ(notifications[0].field("sound"), "UILocalNotificationDefaultSoundName");
  EXPECT_TRUE(bm::test::RecordedCalls()->sent.empty()) << "no request was sent";

  // The option off: nothing at all.
  bm::test::writePreferences("{'Notification': False}");
  // Writing the file is not enough here: the library is made to read it again before the next
  // posts.
  bm::test::reloadSettings();
  // One version from each side of the boundary, so that the option is seen to silence both routes.
  for (double at : {674.9, 675.0}) {
    kCFCoreFoundationVersionNumber = at;
    postOpened(url("http://example.com/quiet"));
  }
  // An absence cannot be polled for, so a stray banner is given time to arrive before the counts
  // are taken.
  bm::test::runFor(1);
  // The two banners and the one notification are those from before the option was turned off.
  EXPECT_EQ(eventsNamed("banner").size(), 2u);
  EXPECT_EQ(eventsNamed("notification").size(), 1u);
  // The file goes first and the reload follows, or the library would read the option as off once
  // more.
  bm::test::removePreferences();
  bm::test::reloadSettings();
  kCFCoreFoundationVersionNumber = version;
}

} // namespace
