// A host without some of the classes or methods that the library hooks: the rows that find
// nothing install nothing, and the rest go on.
#include "library.h"

#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

// SpringBoard before 6.0 whose SBProcessAssertion lacks nts_setPreventIdleSleep: and inherits
// dealloc (--classes=partial).
TEST(MissingClasses, RowsWithoutAMethodInstallNothing) {
  Class assertion = objc_getClass("SBProcessAssertion");
  ASSERT_NE(assertion, nullptr);
  ASSERT_FALSE(objc_getClass("SBApplicationController"));
  EXPECT_FALSE(class_getInstanceMethod(assertion, sel_registerName("nts_setPreventIdleSleep:")));
  EXPECT_TRUE(bm::test::runsLibraryCode(assertion, "isTimeLimited"));
  EXPECT_TRUE(bm::test::runsLibraryCode(assertion, "dealloc")) << "added to the class itself";
  EXPECT_FALSE(bm::test::runsLibraryCode(objc_getClass("NSObject"), "dealloc"));
  EXPECT_EQ(bm::test::settings().PreventSleepTime, 10) << "settings were loaded";
  ASSERT_NE(bm::test::kept(), nullptr);

  // Without an application controller nothing is known of the owner: the host's answer.
  bm::test::writePreferences("{'BMEnable-com.example.radio': True}");
  id object = send<id>(send<id>(assertion, "alloc"_sel), "init"_sel);
  EXPECT_TRUE(send<BOOL>(object, "isTimeLimited"_sel));
  send(object, "release"_sel);
  bm::test::allowIdleSleep();
  EXPECT_TRUE(bm::test::sleepAllowed());
  bm::test::removePreferences();
}

// backboardd without any of its classes (--classes=none).
TEST(MissingClasses, AMissingClassInstallsNothing) {
  EXPECT_FALSE(objc_getClass("BKProcessAssertion"));
  EXPECT_EQ(bm::test::settings().PreventSleepTime, 10) << "settings were loaded";
  ASSERT_NE(bm::test::kept(), nullptr);
  bm::test::allowIdleSleep();
  bm::test::preventIdleSleep();
  EXPECT_FALSE(bm::test::sleepAllowed());
}

} // namespace
