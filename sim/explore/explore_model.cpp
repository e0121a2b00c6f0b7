#include "explore_model.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <regex>

namespace bm::sim::explore {

namespace {

using platform::TimelineEvent;

constexpr double kForever = std::numeric_limits<double>::infinity();
// How long after its line a change takes effect at the latest: a file written is read at the next
// test; a change posted is loaded when the notification arrives; a tap in the Settings app may
// first launch it.
constexpr double kWriteSettles = 0.2, kPostSettles = 0.5, kTapSettles = 2.0;
// What a line's own timing may shift an event by.
constexpr double kSlack = 0.3;
// How far a line's time and an event's may disagree though one came first: the device stamps its
// events to the millisecond, and a line's time is bmsim's clock mapped through those stamps.
constexpr double kStamps = 0.002;
// How long a promised launch may take.
constexpr double kRelaunchWithin = 3, kBootLaunchWithin = 5, kRevealWithin = 2;

const char *const kSpringBoard = "com.apple.springboard";
const char *const kSettingsApp = "com.apple.Preferences";
const char *const kRootPane = "BrightmantlePreferenceController";
const char *const kHiddenKey = "Mobilizer"; // the last row of the hidden group

bool isTrue(const std::string &value) {
  if (value == "true" || value == "yes")
    return true;
  char *end = nullptr;
  const double number = std::strtod(value.c_str(), &end);
  return end != value.c_str() && !*end && number != 0;
}

bool isGlobal(const std::string &key) { return !key.starts_with("BM"); }

// The options as the library's hosts hold them over time.
class SettingsModel {
public:
  explicit SettingsModel(const std::vector<Step> &steps) {
    for (const Step &step : steps) {
      const Command &command = step.command;
      if (command.kind == Verb::Set || command.kind == Verb::Write || command.kind == Verb::Unset) {
        const std::string &key = command.arguments[0];
        double settles = command.kind == Verb::Write ? kWriteSettles : kPostSettles;
        // A global option written without the notification waits for a reload nobody posts.
        const double to =
            command.kind == Verb::Write && isGlobal(key) ? kForever : step.ended + settles;
        const std::string value =
            command.kind == Verb::Unset ? defaultOf(key) : command.arguments[1];
        changes_[key].push_back({step.began, to, value});
      } else if (command.kind == Verb::Settings && command.arguments.size() == 3 &&
                 command.arguments[0] == "set") {
        changes_[command.arguments[1]].push_back(
            {step.began, step.ended + kTapSettles, command.arguments[2]});
      }
    }
  }

  // Every value that may be in force at some moment of [from, to]: the one before it, then those
  // of changes that may have taken effect within it.
  std::vector<std::string> during(const std::string &key, double from, double to) const {
    std::vector<std::string> values{defaultOf(key)};
    auto found = changes_.find(key);
    if (found == changes_.end())
      return values;
    for (const Change &change : found->second) {
      if (change.to < from)
        values.front() = change.value; // in force before the interval
    }
    for (const Change &change : found->second) {
      if (change.from <= to && change.to >= from)
        values.push_back(change.value);
    }
    return values;
  }
  // The value in force over the whole of [from, to], when it is certain.
  std::optional<std::string> over(const std::string &key, double from, double to) const {
    const std::vector<std::string> values = during(key, from, to);
    if (std::any_of(values.begin(), values.end(),
                    [&](const std::string &value) { return value != values.front(); }))
      return std::nullopt; // it may have changed within
    return values.front();
  }
  // Whether the switch is certainly on (or off) over [from, to].
  bool on(const std::string &key, double from, double to) const {
    const auto value = over(key, from, to);
    return value && isTrue(*value);
  }
  bool off(const std::string &key, double from, double to) const {
    const auto value = over(key, from, to);
    return value && !isTrue(*value);
  }

  // When the switch came on last before a moment, from off; -infinity when it never did.
  double cameOnBefore(const std::string &key, double seconds) const {
    double came = -kForever;
    bool was = isTrue(defaultOf(key));
    auto found = changes_.find(key);
    if (found == changes_.end())
      return came;
    for (const Change &change : found->second) {
      if (change.from > seconds)
        break;
      if (isTrue(change.value) && !was)
        came = change.from;
      was = isTrue(change.value);
    }
    return came;
  }

  static std::string defaultOf(const std::string &key) {
    static const std::map<std::string, std::string> defaults{
        {"Enabled", "true"},          {"PreventSleepTime", "10"},
        {"Openable", "true"},         {"OpenTabBackgroundSafari", "true"},
        {"SafariSurvivor", "true"},   {"Notification", "true"},
        {"Mobilizer", "false"},       {"OpenTabBackgroundChrome", "false"},
        {"AddToReadingList", "false"}};
    auto found = defaults.find(key);
    return found == defaults.end() ? "false" : found->second;
  }

private:
  struct Change {
    double from, to;
    std::string value;
  };
  std::map<std::string, std::vector<Change>> changes_;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

enum class Expect { Within, NoneFor };

// An expectation as a scenario line: the event with its fields, there within seconds or absent
// for them.
std::string expectationLine(Expect kind, const std::string &event, const Fields &fields,
                            double seconds) {
  std::vector<std::string> words{event};
  for (const auto &[key, value] : fields)
    words.push_back(key + "=" + value);
  words.insert(words.end(), {kind == Expect::Within ? "within" : "for", secondsText(seconds)});
  return toLine(commandOf(kind == Expect::Within ? "expect" : "expect-no", std::move(words)));
}
std::string expectLine(const std::string &event, const Fields &fields, double seconds) {
  return expectationLine(Expect::Within, event, fields, seconds);
}
std::string expectNoLine(const std::string &event, const Fields &fields, double seconds) {
  return expectationLine(Expect::NoneFor, event, fields, seconds);
}

class Checker {
public:
  explicit Checker(const History &history) : h_(history), settings_(history.steps) {}

  std::vector<Violation> run() {
    if (h_.deviceErrorStep >= 0)
      found_.push_back({.property = "systemProcessesStay",
                        .what = "the device failed: " + h_.deviceError,
                        .step = size_t(h_.deviceErrorStep),
                        .at = h_.steps[size_t(h_.deviceErrorStep)].began});
    if (h_.device.tweak) {
      keptTasksNeverRunOut();
      sleepOnlyLockedAndAfterPreventSleepTime();
      urlsAnswerCopies();
      bannersAnswerTabs();
      relaunchAfterEveryExit();
      launchAfterEveryBoot();
      hiddenGroupAtFourthOverscroll();
    }
    appsEndOnlyWhenEnded();
    std::stable_sort(found_.begin(), found_.end(),
                     [](const Violation &a, const Violation &b) { return a.at < b.at; });
    return found_;
  }

private:
  // The step during which (or after which, before the next) a moment fell.
  size_t stepAt(double seconds) const {
    size_t index = 0;
    for (size_t i = 0; i < h_.steps.size(); ++i)
      if (h_.steps[i].began <= seconds)
        index = i;
    return index;
  }

  void report(const std::string &property, const std::string &what, double at,
              const std::string &expectation, const std::string &shortenedStep = {}) {
    char time[32];
    std::snprintf(time, sizeof time, "%.3f s: ", at);
    found_.push_back({property, time + what, stepAt(at), expectation, shortenedStep, at});
  }

  bool isStep(const Step &step, Verb verb, const std::string &argument = {}) const {
    return step.command.kind == verb &&
           (argument.empty() ||
            (!step.command.arguments.empty() && step.command.arguments[0] == argument));
  }

  // Whether a restart or a reboot of the system's processes happened (or may have) within
  // [from, to]: what the processes held is gone then.
  bool disturbed(double from, double to) const {
    for (const Step &step : h_.steps)
      if ((step.command.kind == Verb::Restart || step.command.kind == Verb::Reboot) &&
          step.began <= to && step.ended + 1 >= from)
        return true;
    return false;
  }

  // The latest app.launch of app before a moment, or -infinity.
  double launchedBefore(const std::string &app, double seconds) const {
    double launched = -kForever;
    for (const TimelineEvent &event : h_.events)
      if (event.seconds <= seconds && event.name == "app.launch" && event.field("id") == app)
        launched = event.seconds;
    return launched;
  }

  // A process's background tasks from its launch to a moment: whether every one began kept
  // (the library's switch and the master switch certainly on from its start to the moment), when
  // the first began, and how many run at the moment.
  struct Tasks {
    bool allKept = true;
    double firstBegan = kForever;
    int running = 0;
    double runningSince = kForever; // the begin of the oldest task still running
    double lastEnded = -kForever;   // the latest end, expiry, suspension or exit
  };
  Tasks tasksOf(const std::string &app, double until) const {
    Tasks tasks;
    const double launched = launchedBefore(app, until);
    for (const TimelineEvent &event : h_.events) {
      if (event.seconds < launched || event.seconds > until || event.field("id") != app)
        continue;
      if (event.name == "app.task.begin") {
        tasks.firstBegan = std::min(tasks.firstBegan, event.seconds);
        if (tasks.running++ == 0)
          tasks.runningSince = event.seconds;
      } else if (event.name == "app.task.end") {
        tasks.running = std::max(0, tasks.running - 1);
        tasks.lastEnded = event.seconds;
      } else if (event.name == "app.task.expire" || event.name == "app.suspend") {
        tasks.lastEnded = event.seconds;
      } else if (event.name == "app.exit" || event.name == "app.kill") {
        // Its tasks end with its process.
        tasks.lastEnded = event.seconds;
        tasks.running = 0;
        tasks.runningSince = kForever;
      }
    }
    if (tasks.firstBegan == kForever)
      return tasks;
    tasks.allKept = settings_.on("Enabled", tasks.firstBegan - kSlack, until) &&
                    settings_.on("BMEnable-" + app, tasks.firstBegan - kSlack, until);
    return tasks;
  }

  // An application that its switch keeps alive in the background: its background task never
  // runs out and it is never suspended, from the task's start for as long as the switch (and the
  // master switch) stay on.
  void keptTasksNeverRunOut() {
    for (const TimelineEvent &event : h_.events) {
      if (event.name != "app.task.expire" && event.name != "app.suspend")
        continue;
      const std::string app = event.field("id");
      if (app == kSpringBoard)
        continue;
      const Tasks tasks = tasksOf(app, event.seconds);
      // A suspension after the task ended (the application came to the front and left again
      // without one) is the platform's own.
      const bool taskRan = event.name == "app.task.expire" || tasks.running > 0;
      if (tasks.firstBegan == kForever || !tasks.allKept || !taskRan ||
          disturbed(tasks.firstBegan, event.seconds))
        continue;
      report("keptTasksNeverRunOut", app + " (BMEnable- on since its task began) got " + event.name,
             event.seconds, expectNoLine(event.name, {{"id", app}}, 1));
    }
  }

  // The device sleeps only while locked, and not before PreventSleepTime has passed since the
  // lock while an application's kept task (without immediate sleep) runs. Locked and unlocked as
  // SpringBoard says, in the time of the device's own events: an unlock reaches the owner of the
  // assertions a moment after SpringBoard, so a sleep up to kSlack after it is the owner's delay.
  void sleepOnlyLockedAndAfterPreventSleepTime() {
    bool locked = false;
    double changed = 0, lockedAt = 0, unlockedAt = -kForever;
    for (const TimelineEvent &event : h_.events) {
      if (event.name == "device.lock" || event.name == "device.unlock" ||
          event.name == "device.boot") {
        const bool locking = event.name == "device.lock";
        if (locking && !locked)
          lockedAt = event.seconds;
        if (event.name == "device.unlock")
          unlockedAt = event.seconds;
        if (locking != locked || event.name == "device.boot")
          changed = event.seconds;
        locked = locking;
        continue;
      }
      if (event.name != "device.sleep")
        continue;
      // After a restart SpringBoard and the owner of the assertions may disagree until the next
      // lock or unlock.
      if (disturbed(changed, event.seconds))
        continue;
      if (!locked) {
        if (event.seconds > changed + kSlack)
          report("sleepOnlyLockedAndAfterPreventSleepTime", "the device slept while unlocked",
                 event.seconds, expectNoLine("device.sleep", {}, 1));
        continue;
      }
      // A lock hard on an unlock may reach the owner of the assertions before the unlock's
      // message has made the kept ones prevent sleep again: it may sleep at once.
      if (lockedAt - unlockedAt > kSlack || event.seconds - lockedAt > kSlack)
        keptAwakeUntilPreventSleepTime(lockedAt, event.seconds);
    }
  }

  void keptAwakeUntilPreventSleepTime(double locked, double slept) {
    // The least that may be in force as the lock came: a setting on its way may or may not have
    // reached the library.
    double delay = kForever;
    for (const std::string &value : settings_.during("PreventSleepTime", locked - kSlack, locked))
      delay = std::min(delay, std::max(10.0, std::strtod(value.c_str(), nullptr)));
    if (slept >= locked + delay - kSlack)
      return;
    for (const std::string &app : appsSeen()) {
      const Tasks tasks = tasksOf(app, slept);
      // A task that began as the lock came (the lock sent its application to the background)
      // may lose the race with the lock's own sleep, and one that began as the device went to
      // sleep the race with that sleep. Once it has kept the device awake past the lock, it
      // keeps it awake until PreventSleepTime.
      const bool raced = (tasks.runningSince > locked - kSlack && slept - locked <= kSlack) ||
                         tasks.runningSince > slept - kSlack;
      if (app == kSpringBoard || !tasks.allKept || tasks.running == 0 || raced ||
          tasks.lastEnded >= locked ||
          !settings_.off("BMImmediatelyIdleSleepEnable-" + app, tasks.firstBegan - kSlack, slept) ||
          disturbed(tasks.firstBegan, slept))
        continue;
      char what[200];
      std::snprintf(what, sizeof what,
                    "the device slept %.1f s after the lock, before PreventSleepTime (%.1f s), "
                    "while %s's kept task ran",
                    slept - locked, delay, app.c_str());
      // The walk stops halfway between the sleep and the moment it would have been allowed, so
      // that its expectation fails only where the device slept too soon.
      const double until = (slept + locked + delay) / 2;
      const Step *step = h_.steps.empty() ? nullptr : &h_.steps[stepAt(slept)];
      std::string shortened;
      double waitFor = step ? std::max(0.0, until - step->ended) : 0;
      if (step && step->command.kind == Verb::Wait && step->ended > until) {
        shortened =
            toLine(commandOf("wait", {secondsText(std::round((until - step->began) * 10) / 10)}));
        waitFor = 0;
      }
      report("sleepOnlyLockedAndAfterPreventSleepTime", what, slept,
             expectNoLine("device.sleep", {}, std::ceil(waitFor * 10) / 10), shortened);
      return;
    }
  }

  std::vector<std::string> appsSeen() const {
    std::vector<std::string> apps;
    for (const TimelineEvent &event : h_.events)
      if (event.name == "app.launch" &&
          std::find(apps.begin(), apps.end(), event.field("id")) == apps.end())
        apps.push_back(event.field("id"));
    return apps;
  }

  // A copy the walk made, and the URLs that the watch finds in it.
  struct Copy {
    double began, ended;
    std::vector<std::string> urls;
  };
  std::vector<Copy> copies() const {
    static const std::regex url("(https?://[-_.!~*'()a-zA-Z0-9;/?:@&=+$,%#]+)");
    std::vector<Copy> made;
    for (const Step &step : h_.steps) {
      const Command &command = step.command;
      if (command.kind == Verb::CopyURL) {
        made.push_back({step.began, step.ended, {command.arguments.back()}});
      } else if (command.kind == Verb::Copy) {
        Copy copy{step.began, step.ended, {}};
        const std::string &text = command.arguments.back();
        for (auto match = std::sregex_iterator(text.begin(), text.end(), url);
             match != std::sregex_iterator(); ++match)
          copy.urls.push_back(match->str());
        made.push_back(copy);
      }
    }
    return made;
  }

  // Every tab and every reading-list item answers a URL copied after its process's watch
  // started, while its options were on, and a copy is answered at most once by each browser.
  void urlsAnswerCopies() {
    const std::vector<Copy> made = copies();
    std::map<std::string, std::vector<bool>> answered; // by browser, one flag a copy
    for (const TimelineEvent &event : h_.events) {
      std::string taker, option, expectation;
      double watchFrom = -kForever;
      const std::string url = event.field("url");
      if (event.name == "tab") {
        taker = event.field("browser");
        option = taker == "com.google.chrome.ios" ? "OpenTabBackgroundChrome"
                                                  : "OpenTabBackgroundSafari";
        watchFrom = launchedBefore(taker, event.seconds);
        expectation = expectNoLine("tab", {{"browser", taker}, {"url", url}}, 1);
      } else if (event.name == "readinglist.add") {
        taker = "reading list";
        option = "AddToReadingList";
        // SpringBoard's watch starts with SpringBoard and when the option comes on.
        watchFrom = settings_.cameOnBefore(option, event.seconds);
        for (const Step &step : h_.steps)
          if (step.began < event.seconds &&
              (isStep(step, Verb::Restart, "SpringBoard") || step.command.kind == Verb::Reboot))
            watchFrom = std::max(watchFrom, step.began);
        expectation = expectNoLine("readinglist.add", {{"url", url}}, 1);
      } else {
        continue;
      }
      std::vector<bool> &used = answered[taker];
      used.resize(made.size());
      bool matched = false;
      for (size_t i = 0; i < made.size() && !matched; ++i) {
        const Copy &copy = made[i];
        if (used[i] || copy.began > event.seconds + kStamps || copy.ended < watchFrom ||
            std::find(copy.urls.begin(), copy.urls.end(), url) == copy.urls.end() ||
            settings_.off(option, copy.began, event.seconds) ||
            settings_.off("Openable", copy.began, event.seconds) ||
            (event.name == "tab" && madeInFront(taker, copy)))
          continue;
        used[i] = matched = true;
      }
      if (!matched)
        report("urlsAnswerCopies",
               event.name + " of " + url + " in " + taker +
                   " answers no copy made after its watch started, while its option was on, "
                   "that was not answered already",
               event.seconds, expectation);
    }
  }

  // Whether a copy was made while the browser was certainly in front, its watch stopped: a stop
  // lets the watch make one more pass, up to a second later.
  bool madeInFront(const std::string &browser, const Copy &copy) const {
    constexpr double kLastPass = 1.5;
    double active = kForever;
    for (const TimelineEvent &event : h_.events) {
      if (event.field("id") != browser)
        continue;
      if (event.name == "app.active") {
        active = event.seconds;
      } else if (event.name == "app.background" || event.name == "app.exit" ||
                 event.name == "app.launch") {
        if (copy.began > active + kLastPass && copy.ended < event.seconds)
          return true;
        active = kForever;
      }
    }
    return copy.began > active + kLastPass;
  }

  // Each banner or notification that a tab was opened follows a tab of that URL, one each.
  void bannersAnswerTabs() {
    std::map<std::string, int> tabs;
    for (const TimelineEvent &event : h_.events) {
      if (event.name == "tab") {
        ++tabs[event.field("url")];
        continue;
      }
      std::string text, field;
      if (event.name == "banner") {
        text = event.field("message");
        field = "message";
      } else if (event.name == "notification") {
        text = event.field("body");
        field = "body";
      }
      if (!text.starts_with("Opened "))
        continue;
      const std::string url = text.substr(7);
      if (tabs[url]-- > 0)
        continue;
      report("bannersAnswerTabs", event.name + " \"" + text + "\" without a tab of its own",
             event.seconds, expectNoLine(event.name, {{field, text}}, 1));
    }
  }

  // From iOS 6, an application with relaunch on comes back in the background after every exit.
  void relaunchAfterEveryExit() {
    if (!hasLaunchControl(h_.device.coreFoundation))
      return;
    for (const TimelineEvent &exit : h_.events) {
      if (exit.name != "app.exit")
        continue;
      const std::string app = exit.field("id");
      const double at = exit.seconds;
      if (at + kRelaunchWithin > h_.end || disturbed(at - kSlack, at + kRelaunchWithin) ||
          !settings_.on("BMAutoRelaunchEnable-" + app, at - kSlack, at + kSlack))
        continue;
      // A launch of the walk's about the time of the exit or after it may stand for the relaunch;
      // not one whose launch came before the exit (it was spent on the process that exited).
      bool launchedByWalk = false;
      for (const Step &step : h_.steps)
        if (isStep(step, Verb::Launch, app) && step.ended >= at - kSlack &&
            step.began <= at + kRelaunchWithin &&
            !(step.began <= at && launchedBefore(app, at) >= step.began - kStamps))
          launchedByWalk = true;
      if (launchedByWalk)
        continue;
      if (!launchWithin(app, at, kRelaunchWithin))
        report("relaunchAfterEveryExit",
               app + " (BMAutoRelaunchEnable- on) exited and did not "
                     "come back in the background",
               at, expectLine("app.launch", {{"id", app}, {"mode", "background"}}, 3));
    }
  }

  bool launchWithin(const std::string &app, double from, double seconds) const {
    for (const TimelineEvent &event : h_.events)
      if (event.name == "app.launch" && event.field("id") == app &&
          event.field("mode") == "background" && event.seconds >= from &&
          event.seconds <= from + seconds)
        return true;
    return false;
  }

  // From iOS 6, an application with start-up on is launched in the background at every boot.
  void launchAfterEveryBoot() {
    if (!hasLaunchControl(h_.device.coreFoundation))
      return;
    for (size_t i = 0; i < h_.steps.size(); ++i) {
      const Step &reboot = h_.steps[i];
      if (reboot.command.kind != Verb::Reboot)
        continue;
      double booted = -1;
      for (const TimelineEvent &event : h_.events)
        if (event.name == "device.boot" && event.seconds >= reboot.began) {
          booted = event.seconds;
          break;
        }
      if (booted < 0 || booted + kBootLaunchWithin > h_.end)
        continue;
      bool interrupted = false;
      for (size_t j = i + 1; j < h_.steps.size(); ++j) {
        const Verb kind = h_.steps[j].command.kind;
        if (h_.steps[j].began <= booted + kBootLaunchWithin &&
            (kind == Verb::Restart || kind == Verb::Reboot || kind == Verb::Launch))
          interrupted = true;
      }
      if (interrupted)
        continue;
      for (const std::string &app : installedSwitched("BMStartUpEnable-")) {
        if (settings_.on("BMStartUpEnable-" + app, reboot.began - kSlack, booted + kSlack) &&
            !launchWithin(app, booted, kBootLaunchWithin))
          report("launchAfterEveryBoot",
                 app + " (BMStartUpEnable- on) was not launched in the background at boot", booted,
                 expectLine("app.launch", {{"id", app}, {"mode", "background"}}, 5));
      }
    }
  }

  // The applications whose switch of prefix the walk set.
  std::vector<std::string> installedSwitched(const std::string &prefix) const {
    std::vector<std::string> apps;
    for (const Step &step : h_.steps) {
      const auto &arguments = step.command.arguments;
      std::string key;
      if (step.command.kind == Verb::Set || step.command.kind == Verb::Write)
        key = arguments[0];
      else if (step.command.kind == Verb::Settings && arguments.size() == 3)
        key = arguments[1];
      if (key.starts_with(prefix) &&
          std::find(apps.begin(), apps.end(), key.substr(prefix.size())) == apps.end())
        apps.push_back(key.substr(prefix.size()));
    }
    return apps;
  }

  // The root pane's hidden group appears at the fourth over-scroll past its threshold since the
  // pane was loaded, not before, and then within a moment.
  void hiddenGroupAtFourthOverscroll() {
    constexpr double kThreshold = 65; // points past the end that count as an over-scroll
    double loaded = -kForever;        // the latest load of the root pane without the group
    bool revealed = false;
    bool front = false;
    std::vector<double> counted; // the ends of counted over-scrolls since the load
    size_t next = 0;             // the next step to count
    auto countUntil = [&](double seconds) {
      for (; next < h_.steps.size() && h_.steps[next].began <= seconds; ++next) {
        const Step &step = h_.steps[next];
        if (step.began >= loaded && isStep(step, Verb::Settings, "overscroll") &&
            step.command.points > kThreshold)
          counted.push_back(step.ended);
      }
    };
    for (const TimelineEvent &event : h_.events) {
      if (event.field("id") == kSettingsApp &&
          (event.name == "app.active" || event.name == "app.background" ||
           event.name == "app.launch" || event.name == "app.exit")) {
        front = event.name == "app.active";
        if (event.name != "app.active" && event.name != "app.background") {
          loaded = kForever; // a new process: its pane is loaded again
          revealed = false;
        }
        continue;
      }
      if (event.name != "settings.rows" || event.field("pane") != kRootPane)
        continue;
      const std::string keys = "," + event.field("keys") + ",";
      const bool hidden = keys.find("," + std::string(kHiddenKey) + ",") == std::string::npos;
      if (hidden) {
        loaded = event.seconds;
        revealed = false;
        counted.clear();
        next = stepAt(event.seconds);
        continue;
      }
      countUntil(event.seconds);
      if (!revealed && loaded != kForever && loaded != -kForever && counted.size() < 4)
        report("hiddenGroupAtFourthOverscroll",
               "the hidden group appeared after " + std::to_string(counted.size()) +
                   " over-scroll(s)",
               event.seconds,
               expectNoLine("settings.rows", {{"pane", kRootPane}, {"count", event.field("count")}},
                            1));
      revealed = true;
    }
    // The fourth over-scroll of a pane in front, and nothing came.
    countUntil(kForever);
    if (!revealed && front && loaded != kForever && loaded != -kForever && counted.size() >= 4 &&
        counted[3] + kRevealWithin <= h_.end && !disturbed(loaded, counted[3] + kRevealWithin))
      report("hiddenGroupAtFourthOverscroll", "the fourth over-scroll did not reveal the group",
             counted[3], expectLine("settings.rows", {{"pane", kRootPane}}, 2));
  }

  // No application ends unless the walk ended it (a kill, a restart or a reboot) or the system
  // killed it for not ending a task that ran out.
  void appsEndOnlyWhenEnded() {
    for (const TimelineEvent &exit : h_.events) {
      if (exit.name != "app.exit")
        continue;
      const std::string app = exit.field("id");
      const double launched = launchedBefore(app, exit.seconds);
      bool explained = false;
      for (const Step &step : h_.steps)
        if (isStep(step, Verb::Kill, app) && step.began <= exit.seconds &&
            step.ended >= launched - kSlack)
          explained = true;
      for (const TimelineEvent &event : h_.events)
        if (event.name == "app.kill" && event.field("id") == app && event.seconds >= launched &&
            event.seconds <= exit.seconds)
          explained = true;
      if (!explained && !disturbed(exit.seconds - kSlack, exit.seconds))
        report("appsEndOnlyWhenEnded", app + " ended though the walk did not end it", exit.seconds,
               expectNoLine("app.exit", {{"id", app}}, 1));
    }
  }

  const History &h_;
  SettingsModel settings_;
  std::vector<Violation> found_;
};

} // namespace

std::vector<Violation> violations(const History &history) { return Checker(history).run(); }

} // namespace bm::sim::explore
