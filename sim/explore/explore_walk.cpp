#include "explore_walk.h"

#include "promised.h"
#include "scenario.h"

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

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
// A walk's last line: time for what its last actions promise (a relaunch, a boot launch) to come.
constexpr const char *kSettle = "wait 4";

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

  void follow(const std::string &lines) {
    std::istringstream text(lines);
    for (std::string line; std::getline(text, line);) {
      const std::optional<Command> command = readLine(line, 0);
      if (!command)
        continue;
      const Verb verb = command->verb;
      const auto word = [&](size_t index) {
        return index < command->arguments.size() ? command->arguments[index] : std::string();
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
    std::string text =
        "device ios=" + ios + " background-time=" + std::to_string(kBackgroundTime) + "\n";
    // The settings a walk writes: an application's switch (BMEnable- most: the others act on an
    // application it keeps), PreventSleepTime (mostly above its floor), a URL option.
    const std::function<std::string()> writeSwitch = [&] {
      const std::string &key = chance(0.4) ? kAppSwitches[0] : pick(kAppSwitches);
      return "write " + key + app() + " " + (chance(0.7) ? "true" : "false");
    };
    const std::function<std::string()> setPreventSleepTime = [&] {
      return "set PreventSleepTime " + secondsText(pick<double>({5, 10, 12, 15, 20}));
    };
    const std::function<std::string()> setOption = [&] {
      return "set " + pick(kUrlOptions) + " " + (chance(0.7) ? "true" : "false");
    };
    // First a configuration, as a person sets a phone up before using it: up to four settings.
    const std::vector<std::function<std::string()>> configuring{writeSwitch, writeSwitch,
                                                                setPreventSleepTime, setOption};
    for (int i = std::uniform_int_distribution<int>(0, 4)(random_); i > 0; --i)
      text += follow(pick(configuring)());
    // Then the walk: each action with its weight, how often a walk takes it.
    const std::vector<std::pair<int, std::function<std::string()>>> actions{
        {12, [&] { return "launch " + app(); }},
        {10, [] { return std::string("home"); }},
        {6, [&] { return "kill " + (chance(0.7) ? runningApp() : app()); }},
        // Often left locked a while: past PreventSleepTime, or not.
        {6,
         [&] {
           return chance(0.5) ? "lock\nwait " + secondsText(pick<double>({2, 12, 17}))
                              : std::string("lock");
         }},
        {6, [] { return std::string("unlock"); }},
        {14,
         [&] {
           return "wait " + secondsText(pick<double>({0, 0.05, 0.2, 0.5, 1, 1.5}));
         }},
        // Past the background time, and past PreventSleepTime.
        {5,
         [&] {
           return "wait " + secondsText(pick<double>({3, 7, 12}));
         }},
        {14, [&] { return copy(); }},
        {14, writeSwitch},
        {3, [&] { return std::string("set Enabled ") + (chance(0.8) ? "true" : "false"); }},
        {4, setPreventSleepTime},
        {5, setOption},
        {2,
         [&] {
           return "settings set " + pick(kUrlOptions) + " " + (chance(0.7) ? "true" : "false");
         }},
        {2, [] { return std::string("settings open"); }},
        // Short of the threshold, or past it.
        {4,
         [&] {
           static_assert(40 < kOverscrollThreshold && kOverscrollThreshold < 80);
           return "settings overscroll " + secondsText(pick<double>({40, 80, 80}));
         }},
        {belief_.relaunches ? 1 : 0, [] { return std::string("restart backboardd"); }},
        {1, [] { return std::string("restart SpringBoard"); }},
        {2, [] { return std::string("reboot"); }},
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
        std::string line = towardsPremise();
        // A setting pursued is given time to take effect, so that what follows certainly meets
        // it (the model counts a setting still on its way as neither on nor off).
        if (line.starts_with("write ") || line.starts_with("set "))
          line += "\nwait 1";
        text += follow(line);
        continue;
      }
      int roll = std::uniform_int_distribution<int>(0, total - 1)(random_);
      for (size_t i = 0; i < actions.size(); ++i) {
        if (roll < weights[i]) {
          text += follow(actions[i].second());
          break;
        }
        roll -= weights[i];
      }
    }
    return text + kSettle + "\n";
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

  std::string towardsPremise() {
    const Belief &b = belief_;
    const std::string &app = target_;
    const auto reached = [&](std::string line) {
      choosePremise();
      return line;
    };
    switch (premise_) {
    case Premise::KeptTaskLocked:
      if (!b.isOn("Enabled"))
        return "set Enabled true";
      if (!b.isOn("BMEnable-" + app))
        return "write BMEnable-" + app + " true";
      if (b.isOn("BMImmediatelyIdleSleepEnable-" + app) && chance(0.7))
        return "write BMImmediatelyIdleSleepEnable-" + app + " false";
      if (b.preventSleep <= kPreventSleepFloor && chance(0.8))
        return "set PreventSleepTime " + secondsText(pick<double>({12, 15, 20}));
      if (std::string line = towardsBackground(app); !line.empty())
        return line;
      // Locked past PreventSleepTime, into it, or briefly.
      return reached("lock\nwait " +
                     secondsText(pick<double>({b.preventSleep + 2, b.preventSleep - 3, 2})));
    case Premise::ExitWithRelaunch:
      if (!b.isOn("BMAutoRelaunchEnable-" + app))
        return "write BMAutoRelaunchEnable-" + app + " true";
      if (b.locked)
        return "unlock";
      if (!b.running.count(app))
        return "launch " + app;
      // In front, or from the background.
      if (b.front == app && chance(0.4))
        return "home";
      return reached("kill " + app + "\nwait 3");
    case Premise::BootWithStartUp:
      if (!b.isOn("BMStartUpEnable-" + app))
        return "write BMStartUpEnable-" + app + " true";
      return reached("reboot\nwait 3");
    case Premise::CopyForBrowser:
      if (!b.isOn("Enabled"))
        return "set Enabled true";
      if (!b.isOn(option_))
        return "set " + option_ + " true";
      if (!b.isOn("BMEnable-" + app) && chance(0.7))
        return "write BMEnable-" + app + " true";
      if (std::string line = towardsBackground(app); !line.empty())
        return line;
      return reached(copy());
    }
    return "home";
  }

  // The next action towards app running in the background of an unlocked device; empty once it
  // does.
  std::string towardsBackground(const std::string &app) const {
    if (belief_.locked)
      return "unlock";
    if (!belief_.running.count(app))
      return "launch " + app;
    if (belief_.front == app)
      return "home";
    return {};
  }

  // A line of the walk, followed by the belief.
  std::string follow(const std::string &lines) {
    belief_.follow(lines);
    return lines + "\n";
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
  std::string copy() {
    const double roll = std::uniform_real_distribution<double>(0, 1)(random_);
    if (roll < 0.15 && !lastCopy_.empty())
      return lastCopy_;
    const std::string number = std::to_string(++copies_);
    if (roll < 0.6)
      lastCopy_ = "copy \"see http://example.com/p" + number + "\"";
    else if (roll < 0.75)
      lastCopy_ = "copy \"plain words " + number + "\"";
    else
      lastCopy_ = "copy-url http://example.com/u" + number;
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
  std::string lastCopy_;
};

} // namespace

std::string randomWalk(uint64_t seed, const WalkOptions &options) {
  return Walker(seed, options).walk();
}

} // namespace bm::sim::explore
