#include "explore_walk.h"

#include "scenario.h"

#include <functional>
#include <random>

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

std::string secondsText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

class Walker {
public:
  Walker(uint64_t seed, const WalkOptions &options) : random_(seed), options_(options) {}

  std::string walk() {
    const std::string &ios = pick(options_.generations);
    focus_ = pick(kApps);
    const bool backboardd = coreFoundationOf(ios) >= kCFCoreFoundationVersionNumber_iOS_6_0;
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
      text += pick(configuring)() + "\n";
    // Then the walk: each action with its weight, how often a walk takes it.
    const std::vector<std::pair<int, std::function<std::string()>>> actions{
        {12, [&] { return "launch " + app(); }},
        {10, [] { return std::string("home"); }},
        {6, [&] { return "kill " + app(); }},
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
        {4,
         [&] {
           return "settings overscroll " + secondsText(pick<double>({40, 80, 80}));
         }},
        {backboardd ? 1 : 0, [] { return std::string("restart backboardd"); }},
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
    for (size_t step = 0; step < options_.steps; ++step) {
      int roll = std::uniform_int_distribution<int>(0, total - 1)(random_);
      for (size_t i = 0; i < actions.size(); ++i) {
        if (roll < weights[i]) {
          text += actions[i].second() + "\n";
          break;
        }
        roll -= weights[i];
      }
    }
    return text + kSettle + "\n";
  }

private:
  // Mostly the walk's own application, so that its switches and its life meet.
  const std::string &app() { return chance(0.6) ? focus_ : pick(kApps); }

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
  int copies_ = 0;
  std::string lastCopy_;
};

} // namespace

std::string secondsText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string randomWalk(uint64_t seed, const WalkOptions &options) {
  return Walker(seed, options).walk();
}

} // namespace bm::sim::explore
