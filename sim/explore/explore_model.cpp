/*
 * Judges a walk's history against a table of promises and counts which situations the walk put to
 * the test. judge() indexes the history once, then runs the check of each promise that applies to
 * the device; the checks file violations and judged cases through one shared Findings, which
 * remembers the promise being checked. The table also names the conditions of each promise, and
 * the counts are kept under those same names, so a report can look them up. Violations leave
 * sorted by time, with a scenario line that shows the fault when there is one.
 */
#include "explore_model.h"

#include "promised.h"
#include "promises.h"

#include <algorithm>
#include <cstdio>

namespace bm::sim::explore {

namespace {

// Whether the event must come within the time, or must stay away for all of it.
enum class Expect { Within, NoneFor };

// Builds a line in the scenario language. For event E with field k=v, Within gives the command
// expect with the words E, k=v, within and the seconds; NoneFor gives expect-no with E, k=v, for
// and the seconds.
std::string expectationLine(Expect kind, const std::string &event, const Fields &fields,
                            double seconds) {
  std::vector<std::string> words{event};
  for (const auto &[key, value] : fields)
    words.push_back(key + "=" + value);
  words.insert(words.end(), {kind == Expect::Within ? "within" : "for", secondsText(seconds)});
  return toLine(commandOf(kind == Expect::Within ? "expect" : "expect-no", std::move(words)));
}

} // namespace

std::string expectLine(const std::string &event, const Fields &fields, double seconds) {
  return expectationLine(Expect::Within, event, fields, seconds);
}
std::string expectNoLine(const std::string &event, const Fields &fields, double seconds) {
  return expectationLine(Expect::NoneFor, event, fields, seconds);
}

void Findings::report(const std::string &what, double at, const std::string &expectation,
                      const std::string &shortenedStep) {
  char time[32];
  std::snprintf(time, sizeof time, "%.3f s: ", at);
  found_.push_back({promise_, time + what, index_.stepAt(at), expectation, shortenedStep, at});
}

// Stable, so violations at the same moment keep the order in which they were found, which is the
// order of the table. It empties found_, hence the && that makes the caller give the object up.
std::vector<Violation> Findings::sorted() && {
  std::stable_sort(found_.begin(), found_.end(),
                   [](const Violation &a, const Violation &b) { return a.at < b.at; });
  return std::move(found_);
}

// One call is one case: it adds 1 to the promise and 1 to each condition value given. The strings
// must equal the names in promises(), because the report looks counts up by them and would show a
// misspelt value as not met.
void Findings::judged(const std::vector<std::pair<std::string, std::string>> &conditions) {
  ++coverage_.judged[promise_];
  for (const auto &[condition, value] : conditions)
    ++coverage_.met[promise_][condition][value];
}

// Adds counts key by key. A key missing here starts at 0, so merging into an empty Coverage gives
// a copy: 3 cases added to none are 3, and 2 more make 5.
void Coverage::add(const Coverage &other) {
  for (const auto &[promise, cases] : other.judged)
    judged[promise] += cases;
  for (const auto &[promise, conditions] : other.met)
    for (const auto &[condition, values] : conditions)
      for (const auto &[value, cases] : values)
        met[promise][condition][value] += cases;
}

namespace {

// The generations' interfaces, as the promises tell them apart.
bool below5(double cf) { return cf < kCFCoreFoundationVersionNumber_iOS_5_0; }
// Written as the negation of below5, so each version falls on exactly one side. from7 is made the
// same way.
bool from5(double cf) { return !below5(cf); }
// The 5 to 6 border is the arrival of backboardd, so this pair follows hasBackboardd rather than a
// version number of its own.
bool below6(double cf) { return !hasBackboardd(cf); }
bool from6(double cf) { return hasBackboardd(cf); }
// Includes iOS 6 and leaves out 7.0, which from7 takes.
bool from6Below7(double cf) { return from6(cf) && cf < kCFCoreFoundationVersionNumber_iOS_7_0; }
bool below7(double cf) { return cf < kCFCoreFoundationVersionNumber_iOS_7_0; }
bool from7(double cf) { return !below7(cf); }

// A switch, on and off, in the words a walk writes it.
Condition aSwitch(const char *name, const std::string &key) {
  return {name, {{"on", {{Need::On, key}}}, {"off", {{Need::Off, key}}}}};
}
// For a switch whose key also serves as the condition's name.
Condition aSwitch(const char *key) { return aSwitch(key, key); }
// The prefix alone is the name and the key gets APP behind it: "BMEnable-" yields the condition
// "BMEnable-" about the key "BMEnable-APP".
Condition anAppSwitch(const char *prefix) { return aSwitch(prefix, std::string(prefix) + "APP"); }
// A browser's tab option, for that browser's situations only.
Condition aTabOption(const char *key, const char *browser) {
  return {
      key,
      {{"on", {{Need::On, key}}, nullptr, browser}, {"off", {{Need::Off, key}}, nullptr, browser}}};
}

// The two ranges exclude each other and cover all versions, so a device has exactly one of these
// values.
const Condition kAssertionOwner{"assertions held by",
                                {{"backboardd", {}, from6}, {"SpringBoard", {}, below6}}};
// Which browser, for that browser's situations only.
const std::vector<ConditionValue> kEachBrowser{{"Safari", {}, nullptr, kSafari},
                                               {"Chrome", {}, nullptr, kChrome}};
// How a tab is told of at the generation.
const Condition kNotice{"notice", {{"banner", {}, from5}, {"local notification", {}, below5}}};
// Its values are used again under other names, "the browser" and "the exit", so a change here
// reaches those promises too.
const Condition kWhereTheApp{
    "the application",
    {{"in front", {{Need::Front}}}, {"in the background", {{Need::Background}}}}};

} // namespace

// The table that judge() runs and the report lists. judge() needs the name, ofTheLibrary, the
// check and fits, where a null fits means every generation; the report needs the name, fits and
// the conditions. A new promise needs its conditions spelled exactly as its check passes them to
// judged(), and its place here sets its place in the report.
const std::vector<Promise> &promises() {
  // What has to hold before an application's tasks are kept: the master switch, the application's
  // own switch, and the application in the background.
  const std::vector<Want> kept{
      {Need::On, "Enabled"}, {Need::On, "BMEnable-APP"}, {Need::Background}};
  const std::vector<Want> tabs{{Need::Background}, {Need::On, "OPTION"}, {Need::On, "Openable"}};
  // Built on the first call and shared afterwards, so references into it stay good. It copies the
  // constants above, so it must not be called while static objects are still being constructed.
  static const std::vector<Promise> all{
      {"keptTasksNeverRunOut",
       true,
       keptTasksNeverRunOut,
       {Apps::Any, kept, Act::WaitLong},
       {kAssertionOwner}},
      {"tasksAsTheirSwitchesSay",
       true,
       tasksAsTheirSwitchesSay,
       {Apps::Any, {{Need::Unlocked}, {Need::On, "Enabled"}}, Act::SendToBackground},
       // The master switch matters where an application's switch is on.
       {{"Enabled",
         {{"on", {{Need::On, "Enabled"}, {Need::On, "BMEnable-APP"}}},
          {"off", {{Need::Off, "Enabled"}, {Need::On, "BMEnable-APP"}}}}},
        anAppSwitch("BMEnable-"),
        anAppSwitch("BMImmediatelyIdleSleepEnable-"),
        kAssertionOwner,
        // What the library's tests make of the identifier: the background task's (the act's own
        // task), or one the application takes itself, running.
        {"identifier",
         {{kBackgroundTask},
          {"Called by its process", {{Need::Background}}, nullptr, nullptr, "Called by APP"},
          {"Called by Brightmantle",
           {{Need::Background}},
           nullptr,
           nullptr,
           "Called by Brightmantle"},
          {"Called by another process", {{Need::Background}}, nullptr, nullptr, "Called by OTHER"},
          {"no task's", {{Need::Background}}, nullptr, nullptr, "called by APP"}}}}},
      {"sleepOnlyLockedAndAfterPreventSleepTime",
       true,
       sleepOnlyLockedAndAfterPreventSleepTime,
       {Apps::Any,
        {{Need::On, "Enabled"},
         {Need::On, "BMEnable-APP"},
         {Need::Off, "BMImmediatelyIdleSleepEnable-APP"},
         {Need::Background}},
        Act::LockAndWait},
       {{"PreventSleepTime",
         {{"above its floor", {{Need::PreventSleepAbove}}},
          {"at its floor", {{Need::PreventSleepAtFloor}}}}},
        {"lock object", {{"SBAwayController", {}, below7}, {"SBLockScreenManager", {}, from7}}}}},
      {"urlsAnswerCopies",
       true,
       urlsAnswerCopies,
       {Apps::Browsers, tabs, Act::Copy},
       {{"answered by",
         {kEachBrowser[0],
          kEachBrowser[1],
          {"the reading list", {{Need::On, "AddToReadingList"}}, from6}}},
        aSwitch("Mobilizer")}},
      {"copiesAnsweredWhileOptionsOn",
       true,
       copiesAnsweredWhileOptionsOn,
       {Apps::Browsers, tabs, Act::Copy},
       {aSwitch("Openable"),
        aTabOption("OpenTabBackgroundSafari", kSafari),
        aTabOption("OpenTabBackgroundChrome", kChrome),
        {"AddToReadingList",
         {{"on", {{Need::On, "AddToReadingList"}}, from6},
          {"off", {{Need::Off, "AddToReadingList"}}}}},
        {"the browser", kWhereTheApp.values},
        aSwitch("Mobilizer"),
        {"reading list",
         {{"WebReadingList", {{Need::On, "AddToReadingList"}}, from6Below7},
          {"SSReadingList", {{Need::On, "AddToReadingList"}}, from7}}}}},
      {"tabsOpenInFront",
       true,
       tabsOpenInFront,
       {Apps::Browsers, tabs, Act::Copy},
       {{"browser", kEachBrowser}}},
      {"bannersAnswerTabs", true, bannersAnswerTabs, {Apps::Browsers, tabs, Act::Copy}, {kNotice}},
      {"tabsAndItemsAnnounced",
       true,
       tabsAndItemsAnnounced,
       {Apps::Browsers, tabs, Act::Copy},
       {aSwitch("Notification"),
        kNotice,
        {"of", {{"a tab"}, {"a reading-list item", {{Need::On, "AddToReadingList"}}, from6}}},
        {"SpringBoard",
         {{"as booted", {{Need::SpringBoardAsBooted}}},
          {"restarted", {{Need::SpringBoardRestarted}}}}}}},
      {"relaunchAfterEveryExit",
       true,
       relaunchAfterEveryExit,
       {Apps::Any, {{Need::Unlocked}, {Need::Background}}, Act::Exit},
       {anAppSwitch("BMAutoRelaunchEnable-"), {"the exit", kWhereTheApp.values}},
       hasLaunchControl},
      {"launchAfterEveryBoot",
       true,
       launchAfterEveryBoot,
       {Apps::Any, {}, Act::Reboot},
       {anAppSwitch("BMStartUpEnable-")},
       hasLaunchControl},
      {"hiddenGroupAtFourthOverscroll",
       true,
       hiddenGroupAtFourthOverscroll,
       {Apps::Any, {{Need::Unlocked}}, Act::Overscroll},
       {{"over-scroll", {{"before the fourth"}, {"the fourth"}}}}},
      {"appsEndOnlyWhenEnded", false, appsEndOnlyWhenEnded, {Apps::Any, {}, Act::WaitLong}, {}},
  };
  return all;
}

Judgement judge(const History &history) {
  const HistoryIndex index(history);
  Findings findings(index);
  // A step of -1 means no device error. This finding belongs to no promise in the table, so it
  // adds nothing to the coverage; its expectation stays empty because the step itself fails. Added
  // first, it also comes first among violations of the same moment.
  if (history.deviceErrorStep >= 0)
    findings.add({.property = "systemProcessesStay",
                  .what = "the device failed: " + history.deviceError,
                  .step = size_t(history.deviceErrorStep),
                  .at = history.steps[size_t(history.deviceErrorStep)].began});
  for (const Promise &promise : promises()) {
    // On a device without the library only appsEndOnlyWhenEnded is left to check, as the other
    // entries are all marked as the library's.
    if (promise.ofTheLibrary && !history.device.tweak)
      continue;
    if (promise.fits && !promise.fits(history.device.coreFoundation))
      continue;
    // Has to come before the check: report() and judged() file under the name set here, and would
    // otherwise use the previous promise's.
    findings.checking(promise.name);
    promise.check(index, findings);
  }
  Judgement judgement;
  // Read after the loop, since the set of keys grows as the checks ask for settings.
  judgement.settingsRead = index.settings().read();
  judgement.coverage = std::move(findings).coverage();
  // Findings is given up twice, but sorted() touches only the list of violations, so it can still
  // follow the taking of the coverage.
  judgement.violations = std::move(findings).sorted();
  return judgement;
}

} // namespace bm::sim::explore
