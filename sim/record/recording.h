// What a person does on a device, written down as a scenario to play again: the device's line,
// then each action played by hand (from bmsim serve's page or bmsim shell) with the waits between
// them as they happened, and after each action the events that followed it that a person would
// check (tabs, banners and notifications, reading-list adds, launches into the background,
// suspensions, sleep and wake, the Settings app's stored values) as expect lines, so that a replay
// checks the same outcome; an effect of a time running out (a sleep after a lock, a suspension)
// also as an expect-no before it, for as long as it did not come, so that a replay checks that it
// does not come sooner. A line holds nothing that a process id or an absolute time decides.
#pragma once

#include "scenario.h"

#include "bm/timeline.h"

#include <set>
#include <string>
#include <vector>

namespace bm::sim {

class Recording {
public:
  // Begins at device seconds startedAt, on a device booted with device.
  Recording(const DeviceOptions &device, double startedAt);

  // A line played by hand, from device seconds began to ended (in order); only actions count,
  // not waits, expectations or the device's line.
  void played(const Command &action, double began, double ended);
  // An event of the device's timeline, in any order against the actions; those before the
  // recording began, and those no expectation is made of, are left out. An event counts for the
  // last action that began before it, when it came soon enough after it for its kind. Whether
  // it was kept.
  bool observed(const platform::TimelineEvent &event);

  // A line of the recording: the device's, an action, a wait between actions, or an expectation
  // made of an event (each with a number of its own, which text() may leave out; a timed
  // effect's is two lines of text, its expect-no and its expect).
  struct Line {
    enum class Kind { Device, Action, Wait, Expectation };
    Kind kind;
    std::string text;
    int expectation = -1; // an expectation's number
  };
  // The scenario as lines, leaving out the expectations whose numbers are in dropped; a wait
  // after an action's expectations is what remains until the next action once the last kept one
  // has come (on a replay, that expectation waits for its event). Empty when no action was played.
  std::vector<Line> lines(const std::set<int> &dropped = {}) const;
  // The same as a scenario file's text.
  std::string text(const std::set<int> &dropped = {}) const;
  bool empty() const { return actions_.empty(); }

private:
  struct Action {
    Command command;
    double began, ended;
  };

  Command device_;
  double backgroundTime_;
  double startedAt_;
  std::vector<Action> actions_;
  std::vector<platform::TimelineEvent> events_; // those an expectation may be made of
};

// The device line for a device booted with options: its generation and background time said
// whole, and whatever else is not as a plain "device" has it.
Command deviceLine(const DeviceOptions &options);

} // namespace bm::sim
