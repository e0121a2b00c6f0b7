// Background-task assertions of enabled applications, made unlimited and switched between
// keeping the device awake and letting it sleep, in the process that owns the assertions:
// backboardd, and SpringBoard before 6.0. Both owners keep the same promises, so one table of
// cases runs against each.
#include "library.h"
#include "objc/threads.h"
#include "observer.h"

#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

using bm::test::kept;
using bm::test::writePreferences;

constexpr pid_t kRadio = 500;
constexpr pid_t kMail = 501;
constexpr pid_t kUnknown = 502;   // no process record, no application
constexpr pid_t kNameless = 503;  // a process record whose name is empty
constexpr pid_t kOneLetter = 504; // a process record whose name is one letter long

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

std::vector<Call> takeCalls() { return std::exchange(calls, {}); }

Ref<> makeAssertion(const char *cls, pid_t owner, const char *identifier) {
  id assertion = send<id>(objc_getClass(cls), "alloc"_sel);
  return Ref<>::adopt(
      send<id>(assertion, "initWithOwnerPID:identifier:"_sel, owner, nsstring(identifier)));
}

bool isKept(const Ref<> &assertion) { return CFSetContainsValue(kept(), assertion.get()); }
bool isTimeLimited(const Ref<> &assertion) {
  return send<BOOL>(assertion.get(), "isTimeLimited"_sel);
}
// The host asks for the device to be kept awake, as it does when it makes a task assertion.
void askForPrevention(const Ref<> &assertion) {
  send(assertion.get(), "setPreventIdleSleep:"_sel, BOOL(YES));
}

// backboardd knows applications by their process records, asks each assertion whether it
// really prevents idle sleep, and is told of the lock-time limit through the override as well
// from 6.0 on.
struct Backboardd {
  static constexpr const char *assertionClass = "BKProcessAssertion";
  static void addApplications() {
    Class process = "BKProcess"_cls;
    send<id>(process, "processWithPID:name:eventPortName:"_sel, kRadio, nsstring("Radio"),
             nsstring("com.example.radio"));
    send<id>(process, "processWithPID:name:eventPortName:"_sel, kMail, nsstring("MobileMail"),
             nsstring("com.apple.mobilemail"));
    send<id>(process, "processWithPID:name:eventPortName:"_sel, kNameless, nsstring(""),
             nsstring("com.example.nameless"));
    send<id>(process, "processWithPID:name:eventPortName:"_sel, kOneLetter, nsstring("R"),
             nsstring("com.example.r"));
  }
  static bool prevents(const Ref<> &assertion) {
    return send<BOOL>(assertion.get(), "shouldReallyPreventIdleSleep"_sel);
  }
  // What a kept assertion receives when the library lets the device sleep or wakes it again;
  // the prevention is answered when asked, not applied.
  static std::vector<Call> told(id assertion, bool allow, bool /*prevents*/) {
    std::vector<Call> sequence;
    if (kCFCoreFoundationVersionNumber >= kCFCoreFoundationVersionNumber_iOS_6_0)
      sequence.push_back({assertion, "setAllowIdleSleepOverrideEnabled:", allow, true});
    sequence.push_back({assertion, "setPreventIdleSleep:", !allow, true});
    return sequence;
  }
};

// SpringBoard before 6.0 knows applications by its application objects and applies the
// prevention through nts_setPreventIdleSleep:, which the library changes on the way.
struct SpringBoard {
  static constexpr const char *assertionClass = "SBProcessAssertion";
  static void addApplications() {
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
  static bool prevents(const Ref<> &assertion) {
    return send<BOOL>(assertion.get(), "preventsIdleSleep"_sel);
  }
  static std::vector<Call> told(id assertion, bool /*allow*/, bool prevents) {
    return {{assertion, "nts_setPreventIdleSleep:", prevents, true}};
  }
};

template <class Owner> class Assertions : public testing::Test {
protected:
  static void SetUpTestSuite() { Owner::addApplications(); }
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
  static Ref<> assertion(pid_t owner, const char *identifier) {
    return makeAssertion(Owner::assertionClass, owner, identifier);
  }
};

struct OwnerNames {
  template <class Owner> static std::string GetName(int) {
    return std::is_same_v<Owner, Backboardd> ? "Backboardd" : "SpringBoard";
  }
};
using Owners = testing::Types<Backboardd, SpringBoard>;
TYPED_TEST_SUITE(Assertions, Owners, OwnerNames);

enum class Applies { ToBoth, ToBackboardd, ToSpringBoard };

// One assertion, made after the preferences were written, followed through a lock-time limit
// and an unlock. limited: the answer of isTimeLimited (the host's own answer where the library
// leaves it), asked twice; kept: whether the assertion joined the kept set, and so is told of
// the limit and the unlock. unlocked: whether it keeps the device awake while the host asks it
// to, before the limit and after the unlock; afterLimit: whether another assertion like it,
// made once the limit has passed, keeps the device awake.
struct Case {
  const char *what;
  const char *preferences;
  pid_t owner;
  const char *identifier;
  bool limited;
  bool kept;
  bool unlocked;
  bool afterLimit;
  Applies applies = Applies::ToBoth;
  const char *why = ""; // why a row applies to one owner only
};

constexpr const char *kTask = "UIKitBackgroundCompletionTask";
constexpr const char *kSpringBoardKnowsNoCalledBy =
    "SpringBoard's assertions have no \"Called by\" forms";

// clang-format off
const Case cases[] = {
  {"an enabled application's background task",
   "{'BMEnable-com.example.radio': True}", kRadio, kTask, false, true, true, false},
  {"no preferences", "{}", kRadio, kTask, true, false, true, true},
  {"the application's switch off",
   "{'BMEnable-com.example.radio': False}", kRadio, kTask, true, false, true, true},
  {"the master switch off",
   "{'BMEnable-com.example.radio': True, 'Enabled': False}", kRadio, kTask,
   true, false, true, true},
  {"the master switch on, written",
   "{'BMEnable-com.example.radio': True, 'Enabled': True}", kRadio, kTask,
   false, true, true, false},
  {"immediate sleep alone",
   "{'BMImmediatelyIdleSleepEnable-com.example.radio': True}", kRadio, kTask,
   true, false, false, false},
  {"immediate sleep with the application's switch",
   "{'BMEnable-com.example.radio': True,"
   " 'BMImmediatelyIdleSleepEnable-com.example.radio': True}", kRadio, kTask,
   false, true, false, false},
  {"immediate sleep off, the application's switch on",
   "{'BMEnable-com.example.radio': True,"
   " 'BMImmediatelyIdleSleepEnable-com.example.radio': False}", kRadio, kTask,
   false, true, true, false},
  {"immediate sleep with the master switch off",
   "{'BMImmediatelyIdleSleepEnable-com.example.radio': True, 'Enabled': False}", kRadio, kTask,
   true, false, true, true},
  {"both switches with the master switch off",
   "{'BMEnable-com.example.radio': True,"
   " 'BMImmediatelyIdleSleepEnable-com.example.radio': True, 'Enabled': False}", kRadio, kTask,
   true, false, true, true},
  {"another application enabled",
   "{'BMEnable-com.example.radio': True}", kMail, kTask, true, false, true, true},
  {"another application's immediate sleep",
   "{'BMImmediatelyIdleSleepEnable-com.apple.mobilemail': True}", kRadio, kTask,
   true, false, true, true},
  {"an owner the host does not know",
   "{'BMEnable-com.example.radio': True,"
   " 'BMImmediatelyIdleSleepEnable-com.example.radio': True}", kUnknown, kTask,
   true, false, true, true},
  // Assertions that the host does not limit in time keep the host's answers.
  {"not a task", "{'BMEnable-com.example.radio': True}", kRadio, "Audio",
   false, false, true, true},
  {"the task's identifier and more", "{'BMEnable-com.example.radio': True}", kRadio,
   "UIKitBackgroundCompletionTask ", false, false, true, true},
  {"\"called by\" in small letters", "{'BMEnable-com.example.radio': True}", kRadio,
   "called by Radio", false, false, true, true},
  // backboardd also takes the work an application asked for itself; its prevention stays the
  // host's until the library tells it of the limit.
  {"called by its own process", "{'BMEnable-com.example.radio': True}", kRadio,
   "Called by Radio", false, true, true, true, Applies::ToBackboardd, kSpringBoardKnowsNoCalledBy},
  {"called by its own process, and more", "{'BMEnable-com.example.radio': True}", kRadio,
   "Called by Radio, for the stream", false, true, true, true, Applies::ToBackboardd,
   kSpringBoardKnowsNoCalledBy},
  {"called by the library", "{'BMEnable-com.example.radio': True}", kRadio,
   "Called by Brightmantle", false, true, true, true, Applies::ToBackboardd,
   kSpringBoardKnowsNoCalledBy},
  {"called by another process", "{'BMEnable-com.example.radio': True}", kRadio,
   "Called by MobileMail", true, false, true, true, Applies::ToBackboardd,
   kSpringBoardKnowsNoCalledBy},
  {"called by its own process, of a one-letter name", "{'BMEnable-com.example.r': True}",
   kOneLetter, "Called by R", false, true, true, true, Applies::ToBackboardd,
   kSpringBoardKnowsNoCalledBy},
  {"called by another process, from a process without a name",
   "{'BMEnable-com.example.nameless': True}", kNameless, "Called by MobileMail",
   true, false, true, true, Applies::ToBackboardd, kSpringBoardKnowsNoCalledBy},
  {"called by its own process, the application's switch off", "{}", kRadio, "Called by Radio",
   true, false, true, true, Applies::ToBackboardd, kSpringBoardKnowsNoCalledBy},
  {"called by its own process, the master switch off",
   "{'BMEnable-com.example.radio': True, 'Enabled': False}", kRadio, "Called by Radio",
   true, false, true, true, Applies::ToBackboardd, kSpringBoardKnowsNoCalledBy},
  {"called by its own process, with immediate sleep",
   "{'BMEnable-com.example.radio': True,"
   " 'BMImmediatelyIdleSleepEnable-com.example.radio': True}", kRadio, "Called by Radio",
   false, true, true, true, Applies::ToBackboardd, kSpringBoardKnowsNoCalledBy},
  {"called by its own process, in SpringBoard", "{'BMEnable-com.example.radio': True}", kRadio,
   "Called by Radio", true, false, true, true, Applies::ToSpringBoard,
   "backboardd takes the \"Called by\" forms (its rows above)"},
  {"called by the library, in SpringBoard", "{'BMEnable-com.example.radio': True}", kRadio,
   "Called by Brightmantle", true, false, true, true, Applies::ToSpringBoard,
   "backboardd takes the \"Called by\" forms (its rows above)"},
};
// clang-format on

template <class Owner> bool appliesTo(const Case &c) {
  return c.applies == Applies::ToBoth ||
         c.applies ==
             (std::is_same_v<Owner, Backboardd> ? Applies::ToBackboardd : Applies::ToSpringBoard);
}

TYPED_TEST(Assertions, EveryCaseOfTheTable) {
  using Owner = TypeParam;
  std::vector<std::string> dictionaries;
  for (const Case &c : cases)
    dictionaries.push_back(c.preferences);
  const bm::test::PreferenceFiles files(dictionaries);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    if (!appliesTo<Owner>(c))
      continue;
    SCOPED_TRACE(std::string(c.what) + ": \"" + c.identifier + "\" of " + std::to_string(c.owner) +
                 " with " + c.preferences);
    files.use(i);
    bm::test::reloadSettings();
    bm::test::preventIdleSleep();

    Ref<> task = TestFixture::assertion(c.owner, c.identifier);
    EXPECT_EQ(isTimeLimited(task), c.limited);
    EXPECT_EQ(isKept(task), c.kept);
    EXPECT_EQ(isTimeLimited(task), c.limited) << "asked again";
    EXPECT_EQ(CFSetGetCount(kept()), c.kept ? 1 : 0) << "kept once however often asked";
    askForPrevention(task);
    EXPECT_EQ(Owner::prevents(task), c.unlocked) << "unlocked";
    takeCalls();

    bm::test::allowIdleSleep();
    const auto none = std::vector<Call>{};
    EXPECT_EQ(takeCalls(), c.kept ? Owner::told(task.get(), true, false) : none)
        << "at the lock-time limit";
    EXPECT_EQ(Owner::prevents(task), c.kept ? false : c.unlocked) << "at the lock-time limit";
    Ref<> later = TestFixture::assertion(c.owner, c.identifier);
    askForPrevention(later);
    EXPECT_EQ(Owner::prevents(later), c.afterLimit) << "made after the lock-time limit";
    takeCalls();

    bm::test::preventIdleSleep();
    EXPECT_EQ(takeCalls(), c.kept ? Owner::told(task.get(), false, c.unlocked) : none)
        << "at the unlock";
    EXPECT_EQ(Owner::prevents(task), c.unlocked) << "after the unlock";

    const std::vector<Call> deallocs{{task.get(), "dealloc", 0, false},
                                     {later.get(), "dealloc", 0, false}};
    task.reset();
    later.reset();
    EXPECT_EQ(takeCalls(), deallocs)
        << "the library takes an assertion out before the host's own dealloc";
    EXPECT_EQ(CFSetGetCount(kept()), 0);
  }
}

TYPED_TEST(Assertions, TheLimitAndTheUnlockTellEveryKeptAssertion) {
  using Owner = TypeParam;
  writePreferences("{'BMEnable-com.example.radio': True}");
  Ref<> first = TestFixture::assertion(kRadio, kTask);
  Ref<> second = TestFixture::assertion(kRadio, kTask);
  Ref<> other = TestFixture::assertion(kMail, kTask);
  ASSERT_FALSE(isTimeLimited(first));
  ASSERT_FALSE(isTimeLimited(second));
  ASSERT_TRUE(isTimeLimited(other));

  // A switch turned off later stops new answers from being changed, but takes no assertion out.
  writePreferences("{}");
  bm::test::reloadSettings();
  EXPECT_TRUE(isTimeLimited(first));
  EXPECT_TRUE(isKept(first));

  auto expected = [&](bool allow) {
    return std::vector{Owner::told(first.get(), allow, !allow),
                       Owner::told(second.get(), allow, !allow)};
  };
  auto observed = [&] {
    std::vector<std::vector<Call>> perAssertion(2);
    for (const Call &call : takeCalls()) {
      EXPECT_NE(call.object, other.get()) << call.call << " sent to an assertion not kept";
      perAssertion[call.object == first.get() ? 0 : 1].push_back(call);
    }
    return perAssertion;
  };
  takeCalls();
  bm::test::allowIdleSleep();
  EXPECT_TRUE(bm::test::sleepAllowed());
  EXPECT_EQ(observed(), expected(true));
  bm::test::allowIdleSleep();
  EXPECT_EQ(observed(), expected(true)) << "told again";
  bm::test::preventIdleSleep();
  EXPECT_FALSE(bm::test::sleepAllowed());
  EXPECT_EQ(observed(), expected(false));
}

TYPED_TEST(Assertions, DestroyedAssertionsLeaveTheSetFirst) {
  writePreferences("{'BMEnable-com.example.radio': True}");
  Ref<> task = TestFixture::assertion(kRadio, kTask);
  Ref<> stranger = TestFixture::assertion(kMail, kTask);
  ASSERT_FALSE(isTimeLimited(task));
  const id taskObject = task.get();
  const id strangerObject = stranger.get();
  takeCalls();

  stranger.reset();
  ASSERT_EQ(takeCalls(), (std::vector<Call>{{strangerObject, "dealloc", 0, false}}));
  EXPECT_EQ(CFSetGetCount(kept()), 1);
  task.reset();
  EXPECT_EQ(takeCalls(), (std::vector<Call>{{taskObject, "dealloc", 0, false}}));
  EXPECT_EQ(CFSetGetCount(kept()), 0);

  bm::test::allowIdleSleep();
  EXPECT_TRUE(takeCalls().empty()) << "an empty set only changes the flag";
  EXPECT_TRUE(bm::test::sleepAllowed());
}

// An identifier the host changes in place between two questions is tested again: answers are
// never carried over from what the same object said before.
id changingIdentifier;
id identifierOfTheMoment(id, SEL) { return changingIdentifier; }

TYPED_TEST(Assertions, AnIdentifierChangedInPlaceIsTestedAgain) {
  writePreferences("{'BMEnable-com.example.radio': True}");
  const std::string name = std::string("Changing") + TypeParam::assertionClass;
  Class changing = objc_getClass(name.c_str());
  if (!changing)
    changing = ClassBuilder(name.c_str(), objc_getClass(TypeParam::assertionClass))
                   .method("identifier", "@@:", identifierOfTheMoment)
                   .registerClass();
  const Ref<> text = Ref<>::adopt(send<id>(send<id>("NSMutableString"_cls, "alloc"_sel),
                                           "initWithString:"_sel, nsstring("Audio")));
  changingIdentifier = text.get();
  Ref<> task = Ref<>::adopt(send<id>(send<id>(changing, "alloc"_sel),
                                     "initWithOwnerPID:identifier:"_sel, kRadio, nsstring(kTask)));
  EXPECT_TRUE(isTimeLimited(task)) << "not a task yet: the host's own answer";
  EXPECT_FALSE(isKept(task));
  send(text.get(), "setString:"_sel, nsstring(kTask));
  EXPECT_FALSE(isTimeLimited(task)) << "the same object, now a task's identifier";
  EXPECT_TRUE(isKept(task));
  task.reset();
  changingIdentifier = nil;
}

// An assertion without an identifier is no task, also when it is the first the process asks
// about, and meets the remembered nil before any identifier was tested (its own ctest entry: the
// first question of its process).
TYPED_TEST(Assertions, AnAssertionWithoutIdentifierAskedFirstIsNoTask) {
  writePreferences("{'BMEnable-com.example.radio': True}");
  bm::test::reloadSettings();
  id made = send<id>(objc_getClass(TypeParam::assertionClass), "alloc"_sel);
  Ref<> nameless =
      Ref<>::adopt(send<id>(made, "initWithOwnerPID:identifier:"_sel, kRadio, id(nullptr)));
  isTimeLimited(nameless);
  EXPECT_FALSE(isKept(nameless));
  nameless.reset();
}

// The remembered identifier belongs to the main thread: another thread tests its identifiers
// afresh and leaves the remembered one and its answers alone. To see it without a race, the
// identifier's comparison runs another thread's whole question while the asking thread is in the
// middle of its own; the asker, on the main thread or off it, must still get its own answers.
// The off-main questions are the host's (is the assertion to prevent idle sleep, with immediate
// sleep on), which touch nothing of the main thread's.
template <class Owner> bool asksToPrevent(const Ref<> &assertion) {
  askForPrevention(assertion);
  return Owner::prevents(assertion);
}

std::function<void()> duringComparison; // run once, by the next comparison of the identifier
BOOL comparingIdentifier(id self, SEL sel, id other) {
  // Compared first: what it was compared with may be gone once the other question ran.
  const BOOL equal =
      callIMP<BOOL>(class_getMethodImplementation(class_getSuperclass(object_getClass(self)), sel),
                    self, sel, other);
  if (auto run = std::exchange(duringComparison, nullptr))
    run();
  return equal;
}

void onAnotherThread(const std::function<void()> &work) {
  std::thread([&] {
    ThreadRegistration registered;
    AutoreleasePool pool;
    work();
  }).join();
}

TYPED_TEST(Assertions, AnotherThreadsQuestionLeavesTheRememberedIdentifierAlone) {
  using Owner = TypeParam;
  writePreferences("{'BMEnable-com.example.radio': True,"
                   " 'BMImmediatelyIdleSleepEnable-com.example.radio': True}");
  bm::test::reloadSettings();
  bm::hosts::setCallObserver(nullptr);
  const std::string name = std::string("Changing") + Owner::assertionClass;
  Class changing = objc_getClass(name.c_str());
  if (!changing)
    changing = ClassBuilder(name.c_str(), objc_getClass(Owner::assertionClass))
                   .method("identifier", "@@:", identifierOfTheMoment)
                   .registerClass();
  // A task's identifier whose comparisons the test can step into.
  const Ref<> text = Ref<>::adopt(send<id>(send<id>("NSMutableString"_cls, "alloc"_sel),
                                           "initWithString:"_sel, nsstring(kTask)));
  const std::string comparing =
      "Comparing" + std::string(class_getName(object_getClass(text.get())));
  Class comparingClass = objc_getClass(comparing.c_str());
  if (!comparingClass)
    comparingClass = ClassBuilder(comparing.c_str(), object_getClass(text.get()))
                         .method("isEqualToString:", "C@:@", comparingIdentifier)
                         .registerClass();
  object_setClass(text.get(), comparingClass);
  changingIdentifier = text.get();
  Ref<> task = Ref<>::adopt(send<id>(send<id>(changing, "alloc"_sel),
                                     "initWithOwnerPID:identifier:"_sel, kRadio, nsstring(kTask)));
  Ref<> audio = TestFixture::assertion(kRadio, "Audio");

  for (bool askedOnTheMainThread : {true, false}) {
    SCOPED_TRACE(askedOnTheMainThread ? "the task asked about on the main thread"
                                      : "the task asked about on another thread");
    bool audioPrevents = false, taskPrevents = true;
    auto askAboutTheTask = [&] {
      EXPECT_FALSE(asksToPrevent<Owner>(task)) << "asked first";
      duringComparison = [&] {
        onAnotherThread([&] { audioPrevents = asksToPrevent<Owner>(audio); });
      };
      taskPrevents = asksToPrevent<Owner>(task);
      duringComparison = nullptr;
    };
    if (askedOnTheMainThread)
      askAboutTheTask();
    else
      onAnotherThread(askAboutTheTask);
    EXPECT_TRUE(audioPrevents) << "not a task: the host's own answer";
    EXPECT_FALSE(taskPrevents) << "the task's own answer, not the other thread's";
  }
  task.reset();
  audio.reset();
  changingIdentifier = nil;
}

} // namespace
