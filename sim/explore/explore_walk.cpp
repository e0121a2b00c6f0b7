#include "explore_walk.h"

#include "promised.h"
#include "scenario.h"

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

namespace bm::sim::explore {

namespace {

// The applications a walk drives: one that plays in the background, and the two browsers.
const std::vector<std::string> kApps{"com.example.radio", "com.apple.mobilesafari",
                                     "com.google.chrome.ios"};
const std::vector<std::string> kAppSwitches{"BMEnable-", "BMAutoRelaunchEnable-",
                                            "BMStartUpEnable-", "BMImmediatelyIdleSleepEnable-"};
const std::vector<std::string> kUrlOptions{"OpenTabBackgroundSafari", "OpenTabBackgroundChrome",
                                           "AddToReadingList", "Openable"};
// The walk's background time: short, so that walks run past it.
constexpr int kBackgroundTime = 6;
// A walk ends with a wait this long: time for what its last actions promise (a relaunch, a boot
// launch) to come.
constexpr const char *kSettle = "4";

// One step of a walk: a line of the language, or a few in a row.
using Lines = std::vector<Command>;
Lines line(std::string verb, std::vector<std::string> values = {}) {
  return {commandOf(std::move(verb), std::move(values))};
}
Lines &operator+=(Lines &lines, const Lines &then) {
  lines.insert(lines.end(), then.begin(), then.end());
  return lines;
}
Lines operator+(Lines first, const Lines &then) { return first += then; }
const char *truth(bool on) { return on ? "true" : "false"; }

// What a walk believes of its device, from its own lines alone: enough to steer the walk towards
// what the promises speak of, never to judge what the device did.
struct Belief {
  std::map<std::string, bool> on; // settings as the walk last wrote them
  std::set<std::string> running;
  std::string front;
  bool locked = false;
  double preventSleep = kPreventSleepFloor;
  bool relaunches = false; // launch control: from iOS 6

  bool isOn(const std::string &key) const {
    const auto found = on.find(key);
    if (found != on.end())
      return found->second;
    return explore::isOn(optionDefault(key));
  }

  void follow(const Lines &lines) {
    for (const Command &command : lines) {
      const Verb verb = command.verb;
      const auto word = [&](size_t index) {
        return index < command.arguments.size() ? command.arguments[index] : std::string();
      };
      const std::string first = word(0), second = word(1), third = word(2);
      const bool inSettings = verb == Verb::Settings && first == "set";
      if (verb == Verb::Launch) {
        running.insert(first);
        front = first;
      } else if (verb == Verb::Home) {
        front.clear();
      } else if (verb == Verb::Kill) {
        running.erase(first);
        if (front == first)
          front.clear();
        if (relaunches && isOn("BMAutoRelaunchEnable-" + first))
          running.insert(first);
      } else if (verb == Verb::Lock || verb == Verb::Unlock) {
        locked = verb == Verb::Lock;
      } else if (verb == Verb::Write || verb == Verb::Set || inSettings) {
        const std::string &key = inSettings ? second : first;
        const std::string &value = inSettings ? third : second;
        on[key] = value == "true";
        if (key == "PreventSleepTime")
          preventSleep = std::max(kPreventSleepFloor, std::strtod(value.c_str(), nullptr));
      } else if (verb == Verb::Reboot || (verb == Verb::Restart && first == "SpringBoard")) {
        running.clear();
        front.clear();
        locked = false;
        for (const std::string &app : kApps)
          if (verb == Verb::Reboot && relaunches && isOn("BMStartUpEnable-" + app))
            running.insert(app);
      }
    }
  }
};

class Walker {
public:
  Walker(uint64_t seed, const WalkOptions &options) : random_(seed), options_(options) {}

  std::string walk() {
    const std::string &ios = pick(options_.generations);
    focus_ = pick(kApps);
    belief_.relaunches = hasLaunchControl(coreFoundationOf(ios));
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
        {2,
         [&] {
           return line("settings", {"set", pick(kUrlOptions), truth(chance(0.7))});
         }},
        {2, [] { return line("settings", {"open"}); }},
        // Short of the threshold, or past it.
        {4,
         [&] {
           static_assert(40 < kOverscrollThreshold && kOverscrollThreshold < 80);
           return line("settings", {"overscroll", secondsText(pick<double>({40, 80, 80}))});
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
    // How often this walk takes a step towards a premise rather than a random one: some walks
    // never, so that what no premise names is still met.
    const double pursuing = pick<double>({0, 0.5, 0.8});
    choosePremise();
    for (size_t step = 0; step < options_.steps; ++step) {
      if (chance(pursuing)) {
        Lines step = towardsPremise();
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
    std::string text;
    for (const Command &command : walk + line("wait", {kSettle}))
      text += toLine(command) + "\n";
    return text;
  }

private:
  // The situations the promises speak of. A random walk meets one only when several of its
  // actions happen to line up (a kept task, PreventSleepTime raised, a lock, a long wait), so
  // a walk also steers towards one: each step of pursuit takes the first action the situation
  // still lacks, by what the walk believes, and once it holds, the action the promise is about.
  enum class Premise { KeptTaskLocked, ExitWithRelaunch, BootWithStartUp, CopyForBrowser };

  void choosePremise() {
    std::vector<Premise> premises{Premise::KeptTaskLocked, Premise::CopyForBrowser};
    if (belief_.relaunches)
      premises.insert(premises.end(), {Premise::ExitWithRelaunch, Premise::BootWithStartUp});
    premise_ = pick(premises);
    target_ = premise_ == Premise::CopyForBrowser ? pick<std::string>({kApps[1], kApps[2]}) : app();
    option_ = target_ == kApps[2]                                  ? "OpenTabBackgroundChrome"
              : premise_ == Premise::CopyForBrowser && chance(0.4) ? "AddToReadingList"
                                                                   : "OpenTabBackgroundSafari";
  }

  Lines towardsPremise() {
    const Belief &b = belief_;
    const std::string &app = target_;
    const auto reached = [&](Lines lines) {
      choosePremise();
      return lines;
    };
    switch (premise_) {
    case Premise::KeptTaskLocked:
      if (!b.isOn("Enabled"))
        return line("set", {"Enabled", "true"});
      if (!b.isOn("BMEnable-" + app))
        return line("write", {"BMEnable-" + app, "true"});
      if (b.isOn("BMImmediatelyIdleSleepEnable-" + app) && chance(0.7))
        return line("write", {"BMImmediatelyIdleSleepEnable-" + app, "false"});
      if (b.preventSleep <= kPreventSleepFloor && chance(0.8))
        return line("set", {"PreventSleepTime", secondsText(pick<double>({12, 15, 20}))});
      if (Lines lines = towardsBackground(app); !lines.empty())
        return lines;
      // Locked past PreventSleepTime, into it, or briefly.
      return reached(
          line("lock") +
          line("wait", {secondsText(pick<double>({b.preventSleep + 2, b.preventSleep - 3, 2}))}));
    case Premise::ExitWithRelaunch:
      if (!b.isOn("BMAutoRelaunchEnable-" + app))
        return line("write", {"BMAutoRelaunchEnable-" + app, "true"});
      if (b.locked)
        return line("unlock");
      if (!b.running.count(app))
        return line("launch", {app});
      // In front, or from the background.
      if (b.front == app && chance(0.4))
        return line("home");
      return reached(line("kill", {app}) + line("wait", {"3"}));
    case Premise::BootWithStartUp:
      if (!b.isOn("BMStartUpEnable-" + app))
        return line("write", {"BMStartUpEnable-" + app, "true"});
      return reached(line("reboot") + line("wait", {"3"}));
    case Premise::CopyForBrowser:
      if (!b.isOn("Enabled"))
        return line("set", {"Enabled", "true"});
      if (!b.isOn(option_))
        return line("set", {option_, "true"});
      if (!b.isOn("BMEnable-" + app) && chance(0.7))
        return line("write", {"BMEnable-" + app, "true"});
      if (Lines lines = towardsBackground(app); !lines.empty())
        return lines;
      return reached(copy());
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

  // A URL in a text, a text without one, a URL item, or the last text again.
  Lines copy() {
    const double roll = std::uniform_real_distribution<double>(0, 1)(random_);
    if (roll < 0.15 && !lastCopy_.empty())
      return lastCopy_;
    const std::string number = std::to_string(++copies_);
    if (roll < 0.6)
      lastCopy_ = line("copy", {"see http://example.com/p" + number});
    else if (roll < 0.75)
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
  Premise premise_ = Premise::KeptTaskLocked;
  std::string target_, option_;
  int copies_ = 0;
  Lines lastCopy_;
};

} // namespace

std::string randomWalk(uint64_t seed, const WalkOptions &options) {
  return Walker(seed, options).walk();
}

} // namespace bm::sim::explore
