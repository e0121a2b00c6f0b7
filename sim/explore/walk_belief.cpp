/*
 * Steps a small model of the device through a walk's own commands, in order, and leaves it alone
 * for verbs it does not name. Later commands read what earlier ones left: a kill looks up the
 * relaunch switch that a write stored.
 */
#include "walk_belief.h"

#include <algorithm>
#include <cstdlib>

namespace bm::sim::explore {

void Belief::follow(const Lines &lines) {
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
      // A relaunch below puts the application back among the running ones, but not in front.
      if (front == first)
        front.clear();
      if (relaunches && isOn("BMAutoRelaunchEnable-" + first))
        running.insert(first);
    } else if (verb == Verb::Settings && first == "open") {
      paneShown = true;
    } else if (verb == Verb::Lock || verb == Verb::Unlock) {
      locked = verb == Verb::Lock;
    } else if (verb == Verb::Write || verb == Verb::Set || inSettings) {
      // "settings set Openable true" carries its key one word later than "set Openable true".
      const std::string &key = inSettings ? second : first;
      const std::string &value = inSettings ? third : second;
      on[key] = value == "true";
      // Text that is no number reads as 0 and so gives the floor.
      if (key == "PreventSleepTime")
        preventSleep = std::max(kPreventSleepFloor, std::strtod(value.c_str(), nullptr));
    } else if (verb == Verb::Reboot || (verb == Verb::Restart && first == "SpringBoard")) {
      springBoardRestarted = verb == Verb::Restart;
      paneShown = false; // the applications ended with it
      // Only a reboot fills the set again, from the start-up switches.
      running.clear();
      front.clear();
      // The lock is the device's: SpringBoard comes back on its lock screen.
      for (const std::string &app : kApps)
        if (verb == Verb::Reboot && relaunches && isOn("BMStartUpEnable-" + app))
          running.insert(app);
    }
  }
}

} // namespace bm::sim::explore
