#include "explore_walk.h"

#include "walk_belief.h"

#include "promised.h"
#include "promises.h"
#include "scenario.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <tuple>

namespace bm::sim::explore {

namespace {

class Walker {
public:
  Walker(uint64_t seed, const WalkOptions &options) : random_(seed), options_(options) {}

  Walk walk() {
    const std::string &ios = pick(options_.generations);
    focus_ = pick(kApps);
    coreFoundation_ = coreFoundationOf(ios);
    belief_.relaunches = hasLaunchControl(coreFoundation_);
    listTargets(coreFoundation_);
    Lines walk =
        line("device", {"ios=" + ios, "background-time=" + std::to_string(kBackgroundTime)});
    // The settings a walk writes: an application's switch (BMEnable- most: the others act on an
    // application it keeps), PreventSleepTime (mostly above its floor), a URL option.
    const std::function<Lines()> writeSwitch = [&] {
      const std::string &key = chance(0.4) ? kAppSwitches[0] : pick(kAppSwitches);
      return line("write", {key + app(), truth(chance(0.7))});
    };
    const std::function<Lines()> setPreventSleepTime = [&] {
      return line("set", {"PreventSleepTime", secondsText(pick<double>({5, 10, 12, 15, 20}))});
    };
    const std::function<Lines()> setOption = [&] {
      return line("set", {pick(kUrlOptions), truth(chance(0.7))});
    };
    // First a configuration, as a person sets a phone up before using it: up to four settings.
    const std::vector<std::function<Lines()>> configuring{writeSwitch, writeSwitch,
                                                          setPreventSleepTime, setOption};
    for (int i = std::uniform_int_distribution<int>(0, 4)(random_); i > 0; --i)
      walk += follow(pick(configuring)());
    // Then the walk: each action with its weight, how often a walk takes it.
    const std::vector<std::pair<int, std::function<Lines()>>> actions{
        {12, [&] { return line("launch", {app()}); }},
        {10, [] { return line("home"); }},
        {6, [&] { return line("kill", {chance(0.7) ? runningApp() : app()}); }},
        // Often left locked a while: past PreventSleepTime, or not.
        {6,
         [&] {
           return chance(0.5)
                      ? line("lock") + line("wait", {secondsText(pick<double>({2, 12, 17}))})
                      : line("lock");
         }},
        {6, [] { return line("unlock"); }},
        {14,
         [&] {
           return line("wait", {secondsText(pick<double>({0, 0.05, 0.2, 0.5, 1, 1.5}))});
         }},
        // Past the background time, and past PreventSleepTime.
        {5,
         [&] {
           return line("wait", {secondsText(pick<double>({3, 7, 12}))});
         }},
        {14, [&] { return copy(); }},
        {14, writeSwitch},
        {3,
         [&] {
           return line("set", {"Enabled", truth(chance(0.8))});
         }},
        {4, setPreventSleepTime},
        {5, setOption},
        // The Settings app, used as a person uses it: unlocked.
        {2,
         [&] {
           return unlocked(line("settings", {"set", pick(kShownOptions), truth(chance(0.7))}));
         }},
        {2, [&] { return unlocked(line("settings", {"open"})); }},
        // Short of the threshold, or past it.
        {4,
         [&] {
           static_assert(40 < kOverscrollThreshold && kOverscrollThreshold < 80);
           return unlocked(
               shown(line("settings", {"overscroll", secondsText(pick<double>({40, 80, 80}))})));
         }},
        // A running application takes an assertion under an identifier of its own, of each kind
        // the library's tests tell apart.
        {4,
         [&] {
           const std::string target = runningApp();
           return line("assertion", {target, identifierFor(pick(kIdentifierForms), target)});
         }},
        {belief_.relaunches ? 1 : 0, [] { return line("restart", {"backboardd"}); }},
        {1, [] { return line("restart", {"SpringBoard"}); }},
        {2, [] { return line("reboot"); }},
    };
    // Swarm testing: each walk leaves out some kinds of action at random (launch and home
    // always stay), so that the kinds it keeps come often enough to meet in long sequences.
    std::vector<int> weights;
    int total = 0;
    for (size_t i = 0; i < actions.size(); ++i) {
      weights.push_back(i < 2 || chance(0.6) ? actions[i].first : 0);
      total += weights.back();
    }
    // How often this walk takes a step towards a situation rather than a random one: some walks
    // never, so that what no situation names is still met.
    const double pursuing = pick<double>({0, 0.6, 0.9});
    chooseTarget();
    for (size_t step = 0; step < options_.steps; ++step) {
      if (chance(pursuing)) {
        Lines step = towardsTarget(walk.size());
        // A setting pursued is given time to take effect, so that what follows certainly meets
        // it (the model counts a setting still on its way as neither on nor off).
        if (step.front().verb == Verb::Write || step.front().verb == Verb::Set)
          step += line("wait", {"1"});
        walk += follow(step);
        continue;
      }
      int roll = std::uniform_int_distribution<int>(0, total - 1)(random_);
      for (size_t i = 0; i < actions.size(); ++i) {
        if (roll < weights[i]) {
          walk += follow(actions[i].second());
          break;
        }
        roll -= weights[i];
      }
    }
    Walk done;
    for (const Command &command : walk + line("wait", {kSettle}))
      done.text += toLine(command) + "\n";
    done.reached = std::move(reached_);
    return done;
  }

private:
  // The situations the promises speak of. A random walk meets one only when several of its
  // actions happen to line up (a kept task, PreventSleepTime raised, a lock, a long wait), so a
  // walk also pursues one: a promise's situation with one of its conditions (and now and then a
  // second, for the pairs that interact) set to one of its values, all drawn from the promises'
  // own declarations. Each step of pursuit takes the first action the situation still lacks, by
  // what the walk believes, and once it holds, the action the promise judges.
  struct Target {
    const Promise *promise = nullptr;
    std::vector<std::pair<const Condition *, const ConditionValue *>> fixed;
    std::string app;
    std::vector<Want> wants; // with the application and its option filled in
  };

  // Every value of every condition of every promise that this walk's generation has.
  void listTargets(double coreFoundation) {
    for (const Promise &promise : promises()) {
      if (promise.fits && !promise.fits(coreFoundation))
        continue;
      for (const Condition &condition : promise.conditions)
        for (const ConditionValue &value : condition.values)
          if (!value.fits || value.fits(coreFoundation))
            targets_.push_back({&promise, &condition, &value});
      if (promise.conditions.empty())
        targets_.push_back({&promise, nullptr, nullptr});
    }
  }

  static std::string subject(const Want &want) {
    switch (want.need) {
    case Need::On:
    case Need::Off:
      return want.key;
    case Need::Background:
    case Need::Front:
      return "the application";
    case Need::Unlocked:
      return "the lock";
    case Need::PreventSleepAbove:
    case Need::PreventSleepAtFloor:
      return "PreventSleepTime";
    case Need::SpringBoardRestarted:
    case Need::SpringBoardAsBooted:
      return "SpringBoard";
    }
    return {};
  }

  void chooseTarget() {
    const auto &chosen = pick(targets_);
    const Promise *promise = std::get<0>(chosen);
    const Condition *condition = std::get<1>(chosen);
    const ConditionValue *value = std::get<2>(chosen);
    Target target{promise, {}, {}, {}};
    if (condition)
      target.fixed.push_back({condition, value});
    // Now and then a second condition of the same promise, for the pairs that interact.
    if (condition && promise->conditions.size() > 1 && chance(0.5)) {
      const Condition &other = pick(promise->conditions);
      std::vector<const ConditionValue *> fitting;
      // Not one that undoes what the first wants.
      const auto agrees = [&](const ConditionValue &candidate) {
        for (const Want &want : candidate.wants)
          for (const Want &first : value->wants)
            if (subject(want) == subject(first) && want.need != first.need)
              return false;
        return !candidate.app || !value->app || std::string(candidate.app) == value->app;
      };
      for (const ConditionValue &candidate : other.values)
        if ((!candidate.fits || candidate.fits(coreFoundation_)) && agrees(candidate))
          fitting.push_back(&candidate);
      if (&other != condition && !fitting.empty())
        target.fixed.push_back({&other, pick(fitting)});
    }
    for (const auto &[fixedCondition, fixedValue] : target.fixed)
      if (fixedValue->app)
        target.app = fixedValue->app;
    if (target.app.empty())
      target.app = promise->situation.apps == Apps::Browsers ? pick(kBrowsers) : app();
    // The situation's wants, each fixed value's in place of those about the same thing, with
    // the application and its browser's option filled in.
    const bool browser = target.app == kApps[1] || target.app == kApps[2];
    const auto resolved = [&](Want want) -> std::optional<Want> {
      if (const size_t at = want.key.find("OPTION"); at != std::string::npos) {
        if (!browser)
          return std::nullopt;
        want.key.replace(
            at, 6, target.app == kApps[2] ? "OpenTabBackgroundChrome" : "OpenTabBackgroundSafari");
      }
      if (const size_t at = want.key.find("APP"); at != std::string::npos)
        want.key.replace(at, 3, target.app);
      return want;
    };
    for (const Want &want : promise->situation.wants)
      if (std::optional<Want> made = resolved(want))
        target.wants.push_back(*made);
    for (const auto &[fixedCondition, fixedValue] : target.fixed)
      for (const Want &want : fixedValue->wants) {
        const std::optional<Want> made = resolved(want);
        if (!made)
          continue;
        std::erase_if(target.wants,
                      [&](const Want &old) { return subject(old) == subject(*made); });
        target.wants.push_back(*made);
      }
    // Settings first, then the lock, then the application: a browser sent to the background
    // keeps its watch only for the background time, so the copy must follow at once.
    // A restart or a reboot, which ends the applications, before anything.
    const auto rank = [](const Want &want) {
      return want.need == Need::Background || want.need == Need::Front ? 2
             : want.need == Need::Unlocked                             ? 1
             : want.need == Need::SpringBoardRestarted || want.need == Need::SpringBoardAsBooted
                 ? -1
                 : 0;
    };
    std::stable_sort(target.wants.begin(), target.wants.end(),
                     [&](const Want &a, const Want &b) { return rank(a) < rank(b); });
    target_ = std::move(target);
  }

  // The next action the target lacks, or its own action once it holds.
  Lines towardsTarget(size_t at) {
    const Belief &b = belief_;
    const std::string &app = target_.app;
    for (const Want &want : target_.wants) {
      switch (want.need) {
      case Need::On:
      case Need::Off:
        if (b.isOn(want.key) != (want.need == Need::On))
          return line(isGlobalOption(want.key) ? "set" : "write",
                      {want.key, truth(want.need == Need::On)});
        break;
      case Need::Background:
        if (Lines lines = towardsBackground(app); !lines.empty())
          return lines;
        break;
      case Need::Front:
        if (b.locked)
          return line("unlock");
        if (b.front != app)
          return line("launch", {app});
        break;
      case Need::Unlocked:
        if (b.locked)
          return line("unlock");
        break;
      case Need::PreventSleepAbove:
        if (b.preventSleep <= kPreventSleepFloor)
          return line("set", {"PreventSleepTime", secondsText(pick<double>({12, 15, 20}))});
        break;
      case Need::PreventSleepAtFloor:
        if (b.preventSleep > kPreventSleepFloor)
          return line("set", {"PreventSleepTime", secondsText(pick<double>({5, 10}))});
        break;
      case Need::SpringBoardRestarted:
        if (!b.springBoardRestarted)
          return line("restart", {"SpringBoard"}) + line("wait", {"2"});
        break;
      case Need::SpringBoardAsBooted:
        if (b.springBoardRestarted)
          return line("reboot") + line("wait", {"6"});
        break;
      }
    }
    for (const auto &[condition, value] : target_.fixed)
      reached_.push_back({target_.promise->name, condition->name, value->name, app, at});
    if (target_.fixed.empty())
      reached_.push_back({target_.promise->name, "", "", app, at});
    Lines act = actFor(target_.promise->situation.act, app);
    for (const auto &[condition, value] : target_.fixed)
      if (value->identifier)
        act = line("assertion", {app, identifierFor(value->identifier, app)});
    chooseTarget();
    return act;
  }

  Lines actFor(Act act, const std::string &app) {
    switch (act) {
    case Act::SendToBackground:
      return belief_.front == app ? line("home") : line("launch", {app}) + line("home");
    case Act::WaitLong:
      return line("wait", {secondsText(pick<double>({7, 9, 12}))});
    case Act::LockAndWait:
      // Locked past PreventSleepTime, into it, or briefly; now and then with the lock button
      // pressed again within it, which starts the delay anew.
      return (chance(0.25) ? line("lock") + line("wait", {"3"}) : Lines{}) + line("lock") +
             line("wait", {secondsText(pick<double>(
                              {belief_.preventSleep + 2, belief_.preventSleep - 3, 2}))});
    case Act::Copy:
      // In front, long enough that its watch has certainly stopped.
      return belief_.front == app ? line("wait", {"3.5"}) + copy(true) : copy(true);
    case Act::Exit:
      return line("kill", {app}) + line("wait", {"3"});
    case Act::Reboot:
      // Past the time the launches at boot may take, so that no later line interrupts them.
      return line("reboot") + line("wait", {"6"});
    case Act::Overscroll: {
      // Short of the threshold now and then, and three to five past it.
      static_assert(40 < kOverscrollThreshold && kOverscrollThreshold < 80);
      Lines lines = line("settings", {"open"});
      for (int i = std::uniform_int_distribution<int>(3, 5)(random_); i > 0; --i)
        lines += line("settings", {"overscroll", chance(0.2) ? "40" : "80"});
      return lines + line("wait", {"2"});
    }
    }
    return line("home");
  }

  // The next action towards app running in the background of an unlocked device; none once it
  // does.
  Lines towardsBackground(const std::string &app) const {
    if (belief_.locked)
      return line("unlock");
    if (!belief_.running.count(app))
      return line("launch", {app});
    if (belief_.front == app)
      return line("home");
    return {};
  }

  // The forms of identifier a walk's applications take assertions under: "APP" the application's
  // own process name, "OTHER" another's; the library's tests are case-sensitive.
  inline static const std::vector<std::string> kIdentifierForms{
      kBackgroundTask,   "Called by APP",          "Called by APP, from the walk",
      "Called by OTHER", "Called by Brightmantle", "Called by Brightmantle for APP",
      "Called by app",   "called by APP",          "Called by BRIGHTMANTLE"};

  std::string identifierFor(std::string form, const std::string &app) {
    const auto put = [&](const char *word, const std::string &name) {
      if (const size_t at = form.find(word); at != std::string::npos)
        form.replace(at, std::string_view(word).size(), name);
    };
    std::string lower = processNameOf(app);
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    std::vector<std::string> others;
    for (const std::string &other : kApps)
      if (other != app)
        others.push_back(processNameOf(other));
    put("OTHER", pick(others));
    put("APP", processNameOf(app));
    put("app", lower);
    return form;
  }

  // The lines, after an unlock when the walk believes the device locked.
  Lines unlocked(Lines lines) const { return belief_.locked ? line("unlock") + lines : lines; }
  // A drag needs a pane on the screen: with none, the Settings app is opened first.
  Lines shown(Lines lines) const {
    return belief_.paneShown ? lines : line("settings", {"open"}) + lines;
  }

  // A step of the walk, followed by the belief.
  const Lines &follow(const Lines &lines) {
    belief_.follow(lines);
    return lines;
  }

  // Mostly the walk's own application, so that its switches and its life meet.
  const std::string &app() { return chance(0.6) ? focus_ : pick(kApps); }

  // An application the walk believes is running, or any.
  std::string runningApp() {
    if (belief_.running.empty())
      return app();
    return pick(std::vector<std::string>(belief_.running.begin(), belief_.running.end()));
  }

  // A URL in a text, a text without one (unless a URL is wanted), a URL item, or the last text
  // again.
  Lines copy(bool url = false) {
    const double roll = std::uniform_real_distribution<double>(0, 1)(random_);
    if (roll < 0.15 && !lastCopy_.empty())
      return lastCopy_;
    const std::string number = std::to_string(++copies_);
    if (roll < 0.6)
      lastCopy_ = line("copy", {"see http://example.com/p" + number});
    else if (roll < 0.75 && !url)
      lastCopy_ = line("copy", {"plain words " + number});
    else
      lastCopy_ = line("copy-url", {"http://example.com/u" + number});
    return lastCopy_;
  }

  template <typename T> const T &pick(const std::vector<T> &from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random_)];
  }
  template <typename T> T pick(std::initializer_list<T> from) { return pick(std::vector<T>(from)); }
  bool chance(double p) { return std::bernoulli_distribution(p)(random_); }

  std::mt19937_64 random_;
  const WalkOptions &options_;
  std::string focus_;
  Belief belief_;
  double coreFoundation_ = 0;
  std::vector<std::tuple<const Promise *, const Condition *, const ConditionValue *>> targets_;
  Target target_;
  std::vector<Reached> reached_;
  int copies_ = 0;
  Lines lastCopy_;
};

} // namespace

Walk randomWalkReaching(uint64_t seed, const WalkOptions &options) {
  return Walker(seed, options).walk();
}

std::string randomWalk(uint64_t seed, const WalkOptions &options) {
  return Walker(seed, options).walk().text;
}

} // namespace bm::sim::explore
