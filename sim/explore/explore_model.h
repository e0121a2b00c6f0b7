// What bmsim explore checks a walk against: the behaviour the library promises, written from that
// promise alone. A walk is the scenario lines it played, each with the device time it began and
// ended at, and the device's timeline meanwhile. Each promise is a small named check of the
// history, indexed once (promises.h); a device is real, so every check allows for the time a line
// takes and only calls a violation what no timing could explain.
#pragma once

#include "scenario.h"

#include "bm/timeline.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace bm::sim::explore {

// A line of the walk as it played: device seconds at its start and end.
struct Step {
  Command command;
  double began = 0, ended = 0;
};

struct History {
  DeviceOptions device;
  std::vector<Step> steps;
  std::vector<platform::TimelineEvent> events;
  double end = 0; // device seconds when the walk ended: later events were not waited for
  // The line that failed with a device error (a process of the system ended), or -1.
  int deviceErrorStep = -1;
  std::string deviceError;
};

struct Violation {
  std::string property; // the check's name
  std::string what;     // in words, with the event's time
  size_t step = 0;      // the walk is cut after this line to show it
  // The scenario line that fails where the property does, played right after that step; empty
  // when the step itself fails (a device error).
  std::string expectation;
  // The step's own line to play in its place, when the step runs past the moment after which
  // what the property forbids becomes allowed (a wait past PreventSleepTime): shortened to end
  // before it, so that the expectation tells a fault from the right behaviour. Empty otherwise.
  std::string shortenedStep;
  double at = 0; // device seconds of what violated it
};

// How often each promise judged a case, and with which values of its conditions: the reach of
// the walks, said rather than assumed.
struct Coverage {
  std::map<std::string, int> judged; // cases, by promise
  // Cases by promise, then condition, then value.
  std::map<std::string, std::map<std::string, std::map<std::string, int>>> met;
  void add(const Coverage &other);
};

struct Judgement {
  std::vector<Violation> violations; // earliest first
  Coverage coverage;
  std::set<std::string> settingsRead; // every key a promise asked the settings in force of
};
Judgement judge(const History &history);

// Every violation of the walk, earliest first.
inline std::vector<Violation> violations(const History &history) {
  return judge(history).violations;
}

} // namespace bm::sim::explore
