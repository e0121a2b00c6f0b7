// What a random walk draws from and believes of its device as it goes (explore_walk.cpp): the
// applications and options it drives, its lines as steps, and its belief from its own lines.
#pragma once

#include "promised.h"
#include "scenario.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace bm::sim::explore {

// The applications a walk drives: one that plays in the background, and the two browsers.
inline const std::vector<std::string> kApps{"com.example.radio", "com.apple.mobilesafari",
                                            "com.google.chrome.ios"};
inline const std::vector<std::string> kAppSwitches{
    "BMEnable-", "BMAutoRelaunchEnable-", "BMStartUpEnable-", "BMImmediatelyIdleSleepEnable-"};
inline const std::vector<std::string> kBrowsers{kApps[1], kApps[2]};
inline const std::vector<std::string> kUrlOptions{"OpenTabBackgroundSafari",
                                                  "OpenTabBackgroundChrome",
                                                  "AddToReadingList",
                                                  "Openable",
                                                  "Mobilizer",
                                                  "Notification"};
// Those whose rows the Settings application shows without more ado: Mobilizer's is in a hidden
// group, and a tap on a row that is not shown fails its line.
inline const std::vector<std::string> kShownOptions{"OpenTabBackgroundSafari",
                                                    "OpenTabBackgroundChrome", "AddToReadingList",
                                                    "Openable", "Notification"};
// The walk's background time: short, so that walks run past it.
inline constexpr int kBackgroundTime = 6;
// A walk ends with a wait this long: time for what its last actions promise (a relaunch, a boot
// launch) to come.
inline constexpr const char *kSettle = "4";

// One step of a walk: a line of the language, or a few in a row.
using Lines = std::vector<Command>;
inline Lines line(std::string verb, std::vector<std::string> values = {}) {
  return {commandOf(std::move(verb), std::move(values))};
}
inline Lines &operator+=(Lines &lines, const Lines &then) {
  lines.insert(lines.end(), then.begin(), then.end());
  return lines;
}
inline Lines operator+(Lines first, const Lines &then) { return first += then; }
inline const char *truth(bool on) { return on ? "true" : "false"; }

// What a walk believes of its device, from its own lines alone: enough to steer the walk towards
// what the promises speak of, never to judge what the device did.
struct Belief {
  std::map<std::string, bool> on; // settings as the walk last wrote them
  std::set<std::string> running;
  std::string front;
  bool locked = false;
  double preventSleep = kPreventSleepFloor;
  bool relaunches = false;           // launch control: from iOS 6
  bool springBoardRestarted = false; // since the boot
  bool paneShown = false;            // the Settings app shows a pane, opened since it started

  bool isOn(const std::string &key) const {
    const auto found = on.find(key);
    if (found != on.end())
      return found->second;
    return explore::isOn(optionDefault(key));
  }

  // Follows the walk's lines: what they would do, as the walk means them.
  void follow(const Lines &lines);
};

} // namespace bm::sim::explore
