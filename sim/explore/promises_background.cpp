#include "promised.h"
#include "promises.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace bm::sim::explore {

using platform::TimelineEvent;

namespace {

// Which process holds the assertions at the walk's generation, as the coverage tells it.
std::pair<std::string, std::string> assertionOwner(const HistoryIndex &index) {
  return {"assertions held by",
          hasBackboardd(index.history().device.coreFoundation) ? "backboardd" : "SpringBoard"};
}

} // namespace

// An application that its switch keeps alive in the background: its background task never runs
// out and it is never suspended, from the task's start for as long as the switch (and the master
// switch) stay on.
void keptTasksNeverRunOut(const HistoryIndex &index, Findings &findings) {
  for (const TimelineEvent &event : index.events()) {
    if (event.name != "app.task.expire" && event.name != "app.suspend")
      continue;
    const std::string app = event.field("id");
    if (app == kSpringBoard)
      continue;
    const Tasks tasks = index.tasksOf(app, event.seconds);
    // A suspension after the task ended (the application came to the front and left again
    // without one) is the platform's own.
    const bool taskRan = event.name == "app.task.expire" || tasks.running > 0;
    if (tasks.firstBegan == kForever || !tasks.allKept || !taskRan ||
        index.disturbed(tasks.firstBegan, event.seconds))
      continue;
    findings.report(app + " (BMEnable- on since its task began) got " + event.name, event.seconds,
                    expectNoLine(event.name, {{"id", app}}, 1));
  }
  // What was judged: each kept task that outlived the background time.
  const double background = index.history().device.backgroundTime;
  for (size_t i : index.named("app.task.begin")) {
    const TimelineEvent &begin = index.events()[i];
    const std::string app = begin.field("id");
    const double until = begin.seconds + background + 1;
    if (app == kSpringBoard || until > index.history().end || index.disturbed(begin.seconds, until))
      continue;
    const Tasks tasks = index.tasksOf(app, until);
    if (tasks.allKept && tasks.running > 0 && tasks.runningSince <= begin.seconds)
      findings.judged({assertionOwner(index)});
  }
}

namespace {

// What the device's owner of the assertions made of a task's assertion as it began: a kept task
// is not time-limited; with immediate sleep on it never keeps the device awake; while unlocked
// every other one does, as the platform's own.
struct AssertionExpected {
  std::optional<bool> limited, preventsSleep;
};

} // namespace

// Each task's assertion is limited in time unless the master switch and the application's
// BMEnable- switch are both on as it begins, and keeps the device awake while unlocked unless
// the master switch and the application's immediate sleep are both on. So are the assertions an
// application takes under identifiers of its own, by the library's tests of the identifier: the
// time limit takes "Called by " and the application's process name, and "Called by Brightmantle",
// where backboardd owns the assertions, and the background task's identifier alone where
// SpringBoard does; the immediate sleep takes that identifier alone. Any other "Called by " form
// is a task's as the host has it (limited, and keeping the device awake), and an identifier of
// no task's is neither.
void tasksAsTheirSwitchesSay(const HistoryIndex &index, Findings &findings) {
  const SettingsInForce &settings = index.settings();
  const bool backboardd = hasBackboardd(index.history().device.coreFoundation);
  for (size_t i : index.named("app.assertion")) {
    const TimelineEvent &event = index.events()[i];
    const std::string app = event.field("id");
    const double at = event.seconds;
    if (app == kSpringBoard || index.disturbed(at - kSlack, at))
      continue;
    const IdentifierKind kind = identifierKind(event.field("identifier"), app);
    const bool ofATask = kind != IdentifierKind::Other;
    const bool timeLimitTakesIt = kind == IdentifierKind::BackgroundTask ||
                                  (backboardd && (kind == IdentifierKind::CalledByItsProcess ||
                                                  kind == IdentifierKind::CalledByBrightmantle));
    const bool sleepTakesIt = kind == IdentifierKind::BackgroundTask;
    const auto enabled = settings.over("Enabled", at - kSlack, at);
    const auto kept = settings.over("BMEnable-" + app, at - kSlack, at);
    const auto immediate = settings.over("BMImmediatelyIdleSleepEnable-" + app, at - kSlack, at);
    const auto value = [](const std::optional<std::string> &setting) -> std::optional<bool> {
      if (!setting)
        return std::nullopt;
      return isOn(*setting);
    };
    const std::optional<bool> isEnabled = value(enabled), isKept = value(kept),
                              isImmediate = value(immediate);
    AssertionExpected expected;
    if (!timeLimitTakesIt)
      expected.limited = ofATask;
    else if (isEnabled == false)
      expected.limited = true;
    else if (isEnabled && isKept)
      expected.limited = !*isKept;
    // While unlocked (since well before), nothing has allowed the kept ones to sleep.
    const LockState lock = index.lockBefore(i);
    if (!lock.locked && lock.changed < at - kSlack) {
      if (!sleepTakesIt)
        expected.preventsSleep = ofATask;
      else if (isEnabled == false)
        expected.preventsSleep = true;
      else if (isEnabled && isImmediate)
        expected.preventsSleep = !*isImmediate;
    }
    if (!expected.limited && !expected.preventsSleep)
      continue;
    Fields judged{assertionOwner(index)};
    const auto said = [&](const char *name, const std::optional<bool> &on) {
      if (on)
        judged.push_back({name, *on ? "on" : "off"});
    };
    said("Enabled", isEnabled);
    said("BMEnable-", isKept);
    said("BMImmediatelyIdleSleepEnable-", isImmediate);
    judged.push_back({"identifier", identifierKindName(kind)});
    findings.judged(judged);
    const auto check = [&](const char *field, const std::optional<bool> &wanted, const char *why) {
      const std::string want = *wanted ? "yes" : "no";
      if (event.field(field) == want)
        return;
      Fields fields{{"id", app}, {field, want}};
      std::string what = app + "'s task began with ";
      if (kind != IdentifierKind::BackgroundTask) {
        fields.insert(fields.begin() + 1, {"identifier", event.field("identifier")});
        what = app + "'s assertion \"" + event.field("identifier") + "\" began with ";
      }
      findings.report(what + field + "=" + event.field(field) + " though " + why, at,
                      expectLine("app.assertion", fields, 1));
    };
    const std::string notTaken = !ofATask ? "it is no task's identifier"
                                          : "the identifier is not one the library's " +
                                                std::string(backboardd ? "" : "SpringBoard ") +
                                                "test takes";
    if (expected.limited)
      check("limited", expected.limited,
            !timeLimitTakesIt    ? notTaken.c_str()
            : isEnabled == false ? "Enabled was off"
            : *isKept            ? "Enabled and BMEnable- were on"
                                 : "BMEnable- was off");
    if (expected.preventsSleep)
      check("prevents-sleep", expected.preventsSleep,
            !sleepTakesIt        ? (notTaken + " (unlocked)").c_str()
            : isEnabled == false ? "Enabled was off (unlocked)"
            : *isImmediate       ? "Enabled and BMImmediatelyIdleSleepEnable- were on"
                                 : "BMImmediatelyIdleSleepEnable- was off (unlocked)");
  }
}

namespace {

// A sleep while locked: not before PreventSleepTime has passed since the lock while an
// application's kept task (without immediate sleep) runs.
void keptAwakeUntilPreventSleepTime(const HistoryIndex &index, Findings &findings, double locked,
                                    double slept) {
  // The least that may be in force as the lock came: a setting on its way may or may not have
  // reached the library.
  double delay = kForever;
  for (const std::string &value :
       index.settings().during("PreventSleepTime", locked - kSlack, locked))
    delay = std::min(delay, std::max(kPreventSleepFloor, std::strtod(value.c_str(), nullptr)));
  const bool tooSoon = slept < locked + delay - kSlack;
  for (const std::string &app : index.appsSeen()) {
    const Tasks tasks = index.tasksOf(app, slept);
    // A task that began as the lock came (the lock sent its application to the background) may
    // lose the race with the lock's own sleep, and one that began as the device went to sleep
    // the race with that sleep. Once it has kept the device awake past the lock, it keeps it
    // awake until PreventSleepTime.
    const bool raced = (tasks.runningSince > locked - kSlack && slept - locked <= kSlack) ||
                       tasks.runningSince > slept - kSlack;
    if (app == kSpringBoard || !tasks.allKept || tasks.running == 0 || raced ||
        tasks.lastEnded >= locked ||
        !index.settings().off("BMImmediatelyIdleSleepEnable-" + app, tasks.firstBegan - kSlack,
                              slept) ||
        index.disturbed(tasks.firstBegan, slept))
      continue;
    findings.judged(
        {{"PreventSleepTime", delay > kPreventSleepFloor ? "above its floor" : "at its floor"},
         {"lock object",
          index.history().device.coreFoundation < kCFCoreFoundationVersionNumber_iOS_7_0
              ? "SBAwayController"
              : "SBLockScreenManager"}});
    if (!tooSoon)
      return;
    char what[200];
    std::snprintf(what, sizeof what,
                  "the device slept %.1f s after the lock, before PreventSleepTime (%.1f s), "
                  "while %s's kept task ran",
                  slept - locked, delay, app.c_str());
    // The walk stops halfway between the sleep and the moment it would have been allowed, so
    // that its expectation fails only where the device slept too soon.
    const double until = (slept + locked + delay) / 2;
    const Step *step = index.steps().empty() ? nullptr : &index.steps()[index.stepAt(slept)];
    std::string shortened;
    double waitFor = step ? std::max(0.0, until - step->ended) : 0;
    if (step && step->command.verb == Verb::Wait && step->ended > until) {
      shortened =
          toLine(commandOf("wait", {secondsText(std::round((until - step->began) * 10) / 10)}));
      waitFor = 0;
    }
    findings.report(what, slept, expectNoLine("device.sleep", {}, std::ceil(waitFor * 10) / 10),
                    shortened);
    return;
  }
}

} // namespace

// The device sleeps only while locked, and not before PreventSleepTime has passed since the lock
// while an application's kept task (without immediate sleep) runs. Locked and unlocked as
// SpringBoard says, in the time of the device's own events: an unlock reaches the owner of the
// assertions a moment after SpringBoard, so a sleep up to kSlack after it is the owner's delay.
void sleepOnlyLockedAndAfterPreventSleepTime(const HistoryIndex &index, Findings &findings) {
  for (size_t i : index.named("device.sleep")) {
    const TimelineEvent &event = index.events()[i];
    const LockState lock = index.lockBefore(i);
    // After a restart SpringBoard and the owner of the assertions may disagree until the next
    // lock or unlock.
    if (index.disturbed(lock.changed, event.seconds))
      continue;
    if (!lock.locked) {
      if (event.seconds > lock.changed + kSlack)
        findings.report("the device slept while unlocked", event.seconds,
                        expectNoLine("device.sleep", {}, 1));
      continue;
    }
    // A lock hard on an unlock may reach the owner of the assertions before the unlock's message
    // has made the kept ones prevent sleep again: it may sleep at once.
    if (lock.lockedAt - lock.unlockedAt > kSlack || event.seconds - lock.lockedAt > kSlack)
      keptAwakeUntilPreventSleepTime(index, findings, lock.lockedAt, event.seconds);
  }
}

} // namespace bm::sim::explore
