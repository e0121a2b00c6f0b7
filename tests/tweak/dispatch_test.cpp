// What the initializer sets up, in whatever process this program runs as: the hooks, the
// settings and their observer, the kept-assertion set.
#include "library.h"

#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

constexpr double kAlways = std::numeric_limits<double>::infinity();

struct Row {
  int number;
  const char *bundle;
  double from;  // installed at versions >= from ...
  double below; // ... and < below
  const char *cls;
  const char *selector;
  bool added = false;
};

// Every row of the hook table this library installs, numbered as there. What is checked is that
// a process gets the rows of its own and its version's, and none other: a row that begins or ends
// at a platform version is seen on both sides of it by the versions the tests run at.
constexpr Row kRows[] = {
    {1, "com.apple.backboardd", 0, kAlways, "BKProcessAssertion", "shouldReallyPreventIdleSleep"},
    {2, "com.apple.backboardd", 0, kAlways, "BKProcessAssertion", "dealloc"},
    {3, "com.apple.backboardd", 0, kAlways, "BKProcessAssertion", "isTimeLimited"},
    {4, "com.apple.springboard", 847.2, kAlways, "SBLockScreenManager",
     "_postLockCompletedNotification:"},
    {5, "com.apple.springboard", 847.2, kAlways, "SBLockScreenManager",
     "postBrightmantle600SecNotification", true},
    {6, "com.apple.springboard", 0, 847.2, "SBAwayController",
     "_disablePluginControllersForUnlock"},
    {7, "com.apple.springboard", 0, 847.2, "SBAwayController", "postBrightmantle600SecNotification",
     true},
    {8, "com.apple.springboard", 0, 847.2, "SBAwayController", "lock"},
    {9, "com.apple.springboard", 793, kAlways, "SBApplication",
     "autoLaunchIfNecessaryOnBootOrInstall:"},
    {10, "com.apple.springboard", 793, kAlways, "SBApplication", "shouldAutoLaunchOnBootOrInstall"},
    {11, "com.apple.springboard", 793, kAlways, "SBApplication", "didExitWithInfo:type:"},
    {12, "com.apple.springboard", 793, kAlways, "SpringBoard",
     "openURLInNewTabForBackgroundTask:", true},
    {13, "com.apple.springboard", 793, kAlways, "SpringBoard", "init"},
    {14, "com.apple.springboard", 0, 793, "SBProcessAssertion", "nts_setPreventIdleSleep:"},
    {15, "com.apple.springboard", 0, 793, "SBProcessAssertion", "isTimeLimited"},
    {16, "com.apple.springboard", 0, 793, "SBProcessAssertion", "dealloc"},
    {17, "com.apple.mobilesafari", 0, kAlways, "Application", "applicationDidFinishLaunching:"},
    {18, "com.apple.mobilesafari", 0, kAlways, "Application", "applicationDidBecomeActive:"},
    {19, "com.apple.mobilesafari", 0, kAlways, "Application",
     "openURLInNewTabForBackgroundTask:", true},
    {20, "com.apple.mobilesafari", 0, 847.2, "Application", "_suspendForEventsOnly:"},
    {21, "com.apple.mobilesafari", 550.38, kAlways, "Application",
     "applicationDidEnterBackground:"},
    {22, "com.apple.mobilesafari", 0, 550.38, "Application",
     "applicationDidEnterBackground:", true},
    {23, "com.google.chrome.ios", 0, kAlways, "MainController",
     "application:didFinishLaunchingWithOptions:"},
    {24, "com.google.chrome.ios", 0, kAlways, "MainController", "applicationDidBecomeActive:"},
    {25, "com.google.chrome.ios", 0, kAlways, "MainController",
     "openURLInNewTabForBackgroundTask:", true},
    {26, "com.google.chrome.ios", 0, kAlways, "MainController", "applicationDidEnterBackground:"},
};

// Whether another row that applies installs the same class and selector.
bool installedByAnotherRow(const Row &row, const std::string &bundle, double version) {
  for (const Row &other : kRows)
    if (&other != &row && std::string_view(other.cls) == row.cls &&
        std::string_view(other.selector) == row.selector && bundle == other.bundle &&
        version >= other.from && version < other.below)
      return true;
  return false;
}

std::string bundleIdentifier() {
  AutoreleasePool pool;
  id identifier = send<id>(send<id>("NSBundle"_cls, "mainBundle"_sel), "bundleIdentifier"_sel);
  return identifier ? utf8(identifier) : std::string();
}

bool isRole(const std::string &bundle) {
  return bundle == "com.apple.backboardd" || bundle == "com.apple.springboard" ||
         bundle == "com.apple.mobilesafari" || bundle == "com.google.chrome.ios";
}

class Dispatch : public testing::Test {
protected:
  void SetUp() override { bm::test::removePreferences(); }
  void TearDown() override { bm::test::removePreferences(); }
};

TEST_F(Dispatch, InstallsWhatItsProcessAndPlatformVersionAsk) {
  const std::string bundle = bundleIdentifier();
  const double version = kCFCoreFoundationVersionNumber;
  SCOPED_TRACE("process " + bundle + " at " + std::to_string(version));

  for (const Row &row : kRows) {
    Class cls = objc_getClass(row.cls);
    if (!cls || (!row.added && !class_getInstanceMethod(cls, sel_registerName(row.selector))))
      continue; // nothing could be installed
    const bool expected = bundle == row.bundle && version >= row.from && version < row.below;
    if (!expected && installedByAnotherRow(row, bundle, version))
      continue;
    EXPECT_EQ(bm::test::runsLibraryCode(cls, row.selector), expected) << "row " << row.number;
  }

  const bool ownsAssertions =
      bundle == "com.apple.backboardd" ||
      (bundle == "com.apple.springboard" && version < kCFCoreFoundationVersionNumber_iOS_6_0);
  EXPECT_EQ(bm::test::kept() != nullptr, ownsAssertions);
  if (ownsAssertions)
    EXPECT_EQ(CFSetGetCount(bm::test::kept()), 0);
  EXPECT_EQ(send<id>(objc_getClass("BackBoarddNotification"), "sharedInstance"_sel) != nil,
            ownsAssertions);
  const bool servesBanners =
      bundle == "com.apple.springboard" && version >= kCFCoreFoundationVersionNumber_iOS_5_0;
  EXPECT_EQ(send<id>(objc_getClass("Brightmantle"), "sharedInstance"_sel) != nil, servesBanners);

  // The settings were loaded at start (no file: PreventSleepTime is 10) and follow the
  // settings-changed notification; another process loads nothing and observes nothing.
  EXPECT_EQ(bm::test::settings().PreventSleepTime, isRole(bundle) ? 10 : 0);
  bm::test::writePreferences("{'PreventSleepTime': 42}");
  bm::test::postSettingsChanged();
  if (isRole(bundle)) {
    EXPECT_TRUE(bm::test::runUntil([] { return bm::test::settings().PreventSleepTime == 42; }, 10));
  } else {
    bm::test::runFor(1);
    EXPECT_EQ(bm::test::settings().PreventSleepTime, 0);
    EXPECT_FALSE(bm::test::settings().Enabled);
  }
}

} // namespace
