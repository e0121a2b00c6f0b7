// Launch at boot and relaunch on exit, on SpringBoard's application records: what the
// scenarios cannot see, the order of the library's launch requests and the host's own handling.
#include "library.h"
#include "observer.h"

#include "bm/application.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

// Filled both by the host classes' observer and by the recording application, so one list shows
// the order of host calls and launch requests.
std::vector<std::string> calls;

void record(id, const char *call, long) { calls.push_back(call); }

// SpringBoard's application object, as far as launching goes.
BOOL recordLaunch(id, SEL, id identifier, BOOL suspended) {
  calls.push_back("launch " + utf8(identifier) + (suspended ? " suspended" : ""));
  return YES;
}

class LaunchControl : public testing::Test {
protected:
  // Done once for the suite, as the runtime does not register the same class name twice.
  static void SetUpTestSuite() {
    ClassBuilder("RecordingSpringBoard", "UIApplication"_cls)
        .method("launchApplicationWithIdentifier:suspended:", "C@:@C", recordLaunch)
        .registerClass();
    bm::platform::makeSharedApplication("RecordingSpringBoard");
  }
  void SetUp() override {
    bm::test::removePreferences();
    calls.clear();
    bm::hosts::setCallObserver(record);
    radio = Ref<>::adopt(send<id>(send<id>("SBApplication"_cls, "alloc"_sel),
                                  "initWithBundleIdentifier:displayName:"_sel,
                                  nsstring("com.example.radio"), nsstring("Radio")));
    nameless = Ref<>::adopt(send<id>(send<id>("SBApplication"_cls, "alloc"_sel),
                                     "initWithBundleIdentifier:displayName:"_sel, nil, nil));
  }
  void TearDown() override {
    // Taken out so that host calls made after this test no longer add to the list.
    bm::hosts::setCallObserver(nullptr);
    bm::test::removePreferences();
  }
  Ref<> radio, nameless;
};

using Calls = std::vector<std::string>;

TEST_F(LaunchControl, StartUpKeyMakesTheApplicationLaunchAtBoot) {
  EXPECT_FALSE(send<BOOL>(radio.get(), "shouldAutoLaunchOnBootOrInstall"_sel));
  EXPECT_EQ(calls, Calls{"shouldAutoLaunchOnBootOrInstall"}) << "the host's answer";

  // No settings-changed notification is posted, so the next call has to find the new key without
  // one.
  bm::test::writePreferences("{'BMStartUpEnable-com.example.radio': True}");
  calls.clear();
  EXPECT_TRUE(send<BOOL>(radio.get(), "shouldAutoLaunchOnBootOrInstall"_sel));
  EXPECT_TRUE(calls.empty()) << "the host is not asked";

  // The library's launch must not depend on the argument, so both values are tried.
  for (BOOL bootOrInstall : {YES, NO}) {
    calls.clear();
    send(radio.get(), "autoLaunchIfNecessaryOnBootOrInstall:"_sel, bootOrInstall);
    // Stops before the indexing below if a call is missing; more than two are accepted, as the
    // host's own handling may add some.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "launch com.example.radio suspended");
    EXPECT_EQ(calls[1], "autoLaunchIfNecessaryOnBootOrInstall:") << "then the host's own";
  }
}

// The order is the reverse of the launch at boot: the host handles the exit first, then the
// library asks for the launch. Without the key just the host's call is seen.
TEST_F(LaunchControl, RelaunchKeyLaunchesAfterEveryExit) {
  send(radio.get(), "didExitWithInfo:type:"_sel, nil, NSInteger(0));
  EXPECT_EQ(calls, Calls{"didExitWithInfo:type:"});

  bm::test::writePreferences("{'BMAutoRelaunchEnable-com.example.radio': True}");
  for (NSInteger type : {0, 1, 5}) {
    calls.clear();
    send(radio.get(), "didExitWithInfo:type:"_sel, nil, type);
    EXPECT_EQ(calls, (Calls{"didExitWithInfo:type:", "launch com.example.radio suspended"}));
  }
}

TEST_F(LaunchControl, ARecordWithoutBundleIdentifierIsLeftToTheHost) {
  // Both keys end at the hyphen, so a missing identifier treated as empty text would match them
  // and cause a launch.
  bm::test::writePreferences("{'BMStartUpEnable-': True, 'BMAutoRelaunchEnable-': True}");
  EXPECT_FALSE(send<BOOL>(nameless.get(), "shouldAutoLaunchOnBootOrInstall"_sel));
  send(nameless.get(), "autoLaunchIfNecessaryOnBootOrInstall:"_sel, BOOL(YES));
  send(nameless.get(), "didExitWithInfo:type:"_sel, nil, NSInteger(0));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // host's own calls may appear.
  for (const std::string &call : calls)
    EXPECT_EQ(call.rfind("launch ", 0), std::string::npos) << call;
}

} // namespace
