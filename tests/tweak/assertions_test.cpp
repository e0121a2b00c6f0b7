// Background-task assertions of enabled applications, made unlimited and switched between
// keeping the device awake and letting it sleep, in the process that owns the assertions.
#include "library.h"
#include "observer.h"

#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

using bm::test::kept;
using bm::test::writePreferences;

constexpr pid_t kRadio = 500;
constexpr pid_t kMail = 501;
constexpr pid_t kUnknown = 502;

struct Call {
  id object;
  std::string call;
  long argument;
  bool wasKept; // whether the object was in the kept set when the call was made
  bool operator==(const Call &) const = default;
};
std::vector<Call> calls;

void recordCall(id object, const char *call, long argument) {
  calls.push_back({object, call, argument, CFSetContainsValue(kept(), object) != 0});
}

Ref<> makeAssertion(const char *cls, pid_t owner, const char *identifier) {
  id assertion = send<id>(objc_getClass(cls), "alloc"_sel);
  return Ref<>::adopt(
      send<id>(assertion, "initWithOwnerPID:identifier:"_sel, owner, nsstring(identifier)));
}

bool isKept(const Ref<> &assertion) { return CFSetContainsValue(kept(), assertion.get()); }
bool isTimeLimited(const Ref<> &assertion) {
  return send<BOOL>(assertion.get(), "isTimeLimited"_sel);
}

// A task assertion of the owner, with the preferences, is limited in time or not; one that is not
// is kept, once however often it is asked, until it is destroyed.
struct TimeLimitCase {
  pid_t owner;
  const char *identifier;
  const char *preferences;
  bool limited;
};

template <std::size_t N>
void expectTimeLimits(const TimeLimitCase (&cases)[N], Ref<> (*make)(pid_t, const char *)) {
  std::vector<std::string> dictionaries;
  for (const auto &c : cases)
    dictionaries.push_back(c.preferences);
  const bm::test::PreferenceFiles files(dictionaries);
  for (std::size_t i = 0; i < N; ++i) {
    const auto &c = cases[i];
    SCOPED_TRACE(std::string(c.identifier) + " of " + std::to_string(c.owner) + " with " +
                 c.preferences);
    files.use(i);
    bm::test::reloadSettings();
    Ref<> task = make(c.owner, c.identifier);
    EXPECT_EQ(isTimeLimited(task), c.limited);
    EXPECT_EQ(isKept(task), !c.limited);
    EXPECT_EQ(isTimeLimited(task), c.limited) << "asked again";
    EXPECT_EQ(CFSetGetCount(kept()), c.limited ? 0 : 1);
  }
  EXPECT_EQ(CFSetGetCount(kept()), 0) << "every assertion left the set when it was destroyed";
}

class AssertionTest : public testing::Test {
protected:
  void SetUp() override {
    bm::test::removePreferences();
    bm::test::reloadSettings();
    bm::test::preventIdleSleep();
    calls.clear();
    bm::hosts::setCallObserver(recordCall);
  }
  void TearDown() override {
    bm::hosts::setCallObserver(nullptr);
    bm::test::removePreferences();
  }
};

// backboardd: applications are known by their process records.
class BackboarddAssertions : public AssertionTest {
protected:
  static void SetUpTestSuite() {
    Class process = "BKProcess"_cls;
    send<id>(process, "processWithPID:name:eventPortName:"_sel, kRadio, nsstring("Radio"),
             nsstring("com.example.radio"));
    send<id>(process, "processWithPID:name:eventPortName:"_sel, kMail, nsstring("MobileMail"),
             nsstring("com.apple.mobilemail"));
  }
  static Ref<> assertion(pid_t owner, const char *identifier) {
    return makeAssertion("BKProcessAssertion", owner, identifier);
  }
  static bool prevents(const Ref<> &assertion) {
    return send<BOOL>(assertion.get(), "shouldReallyPreventIdleSleep"_sel);
  }
};

TEST_F(BackboarddAssertions, EnabledApplicationsTasksAreNotTimeLimited) {
  const TimeLimitCase cases[] = {
      {kRadio, "UIKitBackgroundCompletionTask", "{'BMEnable-com.example.radio': True}", false},
      {kRadio, "UIKitBackgroundCompletionTask", "{}", true},
      {kRadio, "UIKitBackgroundCompletionTask", "{'BMEnable-com.example.radio': False}", true},
      {kRadio, "Called by Radio", "{}", true},
      {kRadio, "UIKitBackgroundCompletionTask",
       "{'BMEnable-com.example.radio': True, 'Enabled': False}", true},
      {kMail, "UIKitBackgroundCompletionTask", "{'BMEnable-com.example.radio': True}", true},
      {kUnknown, "UIKitBackgroundCompletionTask", "{'BMEnable-com.example.radio': True}", true},
      {kRadio, "Called by Radio", "{'BMEnable-com.example.radio': True}", false},
      {kRadio, "Called by Radio, for the stream", "{'BMEnable-com.example.radio': True}", false},
      {kRadio, "Called by MobileMail", "{'BMEnable-com.example.radio': True}", true},
      {kRadio, "Called by Brightmantle", "{'BMEnable-com.example.radio': True}", false},
      {kRadio, "Called by Radio", "{'BMEnable-com.example.radio': True, 'Enabled': False}", true},
  };
  expectTimeLimits(cases, assertion);

  // Other assertions, which the host does not limit in time, keep the host's answer and stay out.
  writePreferences("{'BMEnable-com.example.radio': True}");
  bm::test::reloadSettings();
  for (const char *identifier : {"Audio", "called by Radio", "UIKitBackgroundCompletionTask "}) {
    Ref<> other = assertion(kRadio, identifier);
    EXPECT_FALSE(isTimeLimited(other)) << identifier;
    EXPECT_FALSE(isKept(other)) << identifier;
  }
}

TEST_F(BackboarddAssertions, EnabledTasksKeepTheDeviceAwakeUntilTheLockTimeLimit) {
  writePreferences("{'BMEnable-com.example.radio': True}");
  Ref<> task = assertion(kRadio, "UIKitBackgroundCompletionTask");
  Ref<> calledBy = assertion(kRadio, "Called by Radio");
  ASSERT_FALSE(isTimeLimited(task));
  EXPECT_TRUE(prevents(task));
  EXPECT_TRUE(prevents(calledBy));

  bm::test::allowIdleSleep();
  EXPECT_TRUE(bm::test::sleepAllowed());
  EXPECT_FALSE(prevents(task));
  // Not a background task: the host's answer, which still prevents sleep.
  EXPECT_TRUE(prevents(calledBy));

  bm::test::preventIdleSleep();
  EXPECT_FALSE(bm::test::sleepAllowed());
  EXPECT_TRUE(prevents(task));
}

TEST_F(BackboarddAssertions, ImmediatelyIdleSleepNeverKeepsTheDeviceAwake) {
  writePreferences("{'BMImmediatelyIdleSleepEnable-com.example.radio': True}");
  Ref<> task = assertion(kRadio, "UIKitBackgroundCompletionTask");
  EXPECT_FALSE(prevents(task)) << "while unlocked, without BMEnable-";
  EXPECT_TRUE(isTimeLimited(task));

  writePreferences("{'BMImmediatelyIdleSleepEnable-com.example.radio': True, 'Enabled': False}");
  bm::test::reloadSettings();
  EXPECT_TRUE(prevents(task)) << "the master switch is off";
}

TEST_F(BackboarddAssertions, LockTimeLimitAndUnlockTellEveryKeptAssertion) {
  writePreferences("{'BMEnable-com.example.radio': True}");
  Ref<> first = assertion(kRadio, "UIKitBackgroundCompletionTask");
  Ref<> second = assertion(kRadio, "Called by Brightmantle");
  Ref<> other = assertion(kMail, "UIKitBackgroundCompletionTask");
  ASSERT_FALSE(isTimeLimited(first));
  ASSERT_FALSE(isTimeLimited(second));
  ASSERT_TRUE(isTimeLimited(other));

  const bool override = kCFCoreFoundationVersionNumber >= kCFCoreFoundationVersionNumber_iOS_6_0;
  auto expected = [&](bool allow) {
    std::vector<std::vector<Call>> perAssertion;
    for (const Ref<> &a : {std::cref(first), std::cref(second)}) {
      std::vector<Call> sequence;
      if (override)
        sequence.push_back({a.get(), "setAllowIdleSleepOverrideEnabled:", allow, true});
      sequence.push_back({a.get(), "setPreventIdleSleep:", !allow, true});
      perAssertion.push_back(sequence);
    }
    return perAssertion;
  };
  auto observed = [&] {
    std::vector<std::vector<Call>> perAssertion(2);
    for (const Call &call : calls) {
      EXPECT_NE(call.object, other.get()) << call.call << " sent to an assertion not kept";
      perAssertion[call.object == first.get() ? 0 : 1].push_back(call);
    }
    calls.clear();
    return perAssertion;
  };

  bm::test::allowIdleSleep();
  EXPECT_EQ(observed(), expected(true));
  bm::test::preventIdleSleep();
  EXPECT_EQ(observed(), expected(false));
}

TEST_F(BackboarddAssertions, DestroyedAssertionsLeaveTheSetFirst) {
  writePreferences("{'BMEnable-com.example.radio': True}");
  Ref<> task = assertion(kRadio, "UIKitBackgroundCompletionTask");
  Ref<> stranger = assertion(kMail, "UIKitBackgroundCompletionTask");
  ASSERT_FALSE(isTimeLimited(task));
  const id taskObject = task.get();
  const id strangerObject = stranger.get();

  stranger.reset();
  ASSERT_EQ(calls, (std::vector<Call>{{strangerObject, "dealloc", 0, false}}));
  EXPECT_EQ(CFSetGetCount(kept()), 1);
  task.reset();
  // Reported by the host's own dealloc, after the library took the assertion out.
  EXPECT_EQ(calls.back(), (Call{taskObject, "dealloc", 0, false}));
  EXPECT_EQ(CFSetGetCount(kept()), 0);

  calls.clear();
  bm::test::allowIdleSleep();
  EXPECT_TRUE(calls.empty()) << "an empty set only changes the flag";
  EXPECT_TRUE(bm::test::sleepAllowed());
}

// SpringBoard before 6.0: applications are known by SpringBoard's application objects, and the
// prevention is applied through nts_setPreventIdleSleep:.
class SpringBoardAssertions : public AssertionTest {
protected:
  static void SetUpTestSuite() {
    id controller = send<id>("SBApplicationController"_cls, "sharedInstance"_sel);
    for (auto [pid, identifier] :
         {std::pair{kRadio, "com.example.radio"}, std::pair{kMail, "com.apple.mobilemail"}}) {
      id application = send<id>(send<id>("SBApplication"_cls, "alloc"_sel),
                                "initWithBundleIdentifier:displayName:"_sel, nsstring(identifier),
                                nsstring(identifier));
      send(application, "setPid:"_sel, pid);
      send(controller, "addApplication:"_sel, application);
      send(application, "release"_sel);
    }
  }
  static Ref<> assertion(pid_t owner, const char *identifier) {
    return makeAssertion("SBProcessAssertion", owner, identifier);
  }
  static bool prevents(const Ref<> &assertion) {
    return send<BOOL>(assertion.get(), "preventsIdleSleep"_sel);
  }
};

TEST_F(SpringBoardAssertions, EnabledApplicationsTasksAreNotTimeLimited) {
  const TimeLimitCase cases[] = {
      {kRadio, "UIKitBackgroundCompletionTask", "{'BMEnable-com.example.radio': True}", false},
      {kRadio, "UIKitBackgroundCompletionTask", "{}", true},
      {kRadio, "UIKitBackgroundCompletionTask",
       "{'BMEnable-com.example.radio': True, 'Enabled': False}", true},
      {kMail, "UIKitBackgroundCompletionTask", "{'BMEnable-com.example.radio': True}", true},
      {kUnknown, "UIKitBackgroundCompletionTask", "{'BMEnable-com.example.radio': True}", true},
      // SpringBoard knows no "Called by" forms.
      {kRadio, "Called by Brightmantle", "{'BMEnable-com.example.radio': True}", true},
  };
  expectTimeLimits(cases, assertion);
}

TEST_F(SpringBoardAssertions, PreventionFollowsTheLockTimeLimitAndTheSwitches) {
  writePreferences("{'BMEnable-com.example.radio': True,"
                   " 'BMImmediatelyIdleSleepEnable-com.apple.mobilemail': True}");
  Ref<> task = assertion(kRadio, "UIKitBackgroundCompletionTask");
  Ref<> mail = assertion(kMail, "UIKitBackgroundCompletionTask");
  ASSERT_FALSE(isTimeLimited(task));
  EXPECT_TRUE(prevents(task));
  EXPECT_FALSE(prevents(mail)) << "immediately-idle-sleep applies from the start";
  calls.clear();

  bm::test::allowIdleSleep();
  EXPECT_EQ(calls, (std::vector<Call>{{task.get(), "nts_setPreventIdleSleep:", 0, true}}));
  EXPECT_FALSE(prevents(task));
  // The host asking for prevention while the limit has passed gets none.
  send(task.get(), "setPreventIdleSleep:"_sel, BOOL(YES));
  EXPECT_FALSE(prevents(task));

  calls.clear();
  bm::test::preventIdleSleep();
  EXPECT_EQ(calls, (std::vector<Call>{{task.get(), "nts_setPreventIdleSleep:", 1, true}}));
  EXPECT_TRUE(prevents(task));

  const id taskObject = task.get();
  calls.clear();
  task.reset();
  EXPECT_EQ(calls, (std::vector<Call>{{taskObject, "dealloc", 0, false}}));
  EXPECT_EQ(CFSetGetCount(kept()), 0);
}

} // namespace
