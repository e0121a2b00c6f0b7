// A walk's history indexed once, for the promises to ask: the settings in force over time, each
// application's launches and events, the lock's changes, the copies made, the restarts and
// reboots, and which line was playing when.
#pragma once

#include "explore_model.h"

#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace bm::sim::explore {

inline constexpr double kForever = std::numeric_limits<double>::infinity();
// How long after its line a change takes effect at the latest: a file written is read at the next
// test; a change posted is loaded when the notification arrives; a tap in the Settings app may
// first launch it.
inline constexpr double kWriteSettles = 0.2, kPostSettles = 0.5, kTapSettles = 2.0;
// What a line's own timing may shift an event by.
inline constexpr double kSlack = 0.3;
// How far a line's time and an event's may disagree though one came first: the device stamps its
// events to the millisecond, and a line's time is bmsim's clock mapped through those stamps.
inline constexpr double kStamps = 0.002;

// The Settings app answers each settings line in turn once it has done what the line asked
// (settings.done), and what it reports in doing so comes after its answer to the line before: on
// the device's own clock several lines may begin at one moment, and their order is the answers'.
// For each step, the index into events of the settings.done that answered it; events.size() when
// none did (not a settings line, or the history ended first).
std::vector<size_t> settingsAnswers(const std::vector<Step> &steps,
                                    const std::vector<platform::TimelineEvent> &events);

// The options as the library's hosts hold them over time: bmsim's own writes from the walk's
// lines, the Settings app's from what it recorded storing (a row it did not show stores nothing,
// and a value may be kept within the row's bounds).
class SettingsInForce {
public:
  SettingsInForce(const std::vector<Step> &steps,
                  const std::vector<platform::TimelineEvent> &events,
                  const std::vector<size_t> &answers);

  // Every value that may be in force at some moment of [from, to]: the one before it, then those
  // of changes that may have taken effect within it.
  std::vector<std::string> during(const std::string &key, double from, double to) const;
  // The value in force over the whole of [from, to], when it is certain.
  std::optional<std::string> over(const std::string &key, double from, double to) const;
  // Whether the switch is certainly on (or off) over [from, to].
  bool on(const std::string &key, double from, double to) const;
  bool off(const std::string &key, double from, double to) const;
  // Whether the switch is on over the whole of [from, to], when that is certain.
  std::optional<bool> switchOver(const std::string &key, double from, double to) const;
  // When the switch came on last before a moment, from off for longer than bridging seconds (a
  // shorter spell off does not count, as what it stops may go on through it); -infinity when it
  // never did.
  double cameOnBefore(const std::string &key, double seconds, double bridging = 0) const;
  // Every key asked about so far.
  const std::set<std::string> &read() const { return read_; }

private:
  struct Change {
    double from, to; // when its line began, and when it has taken effect at the latest
    std::string value;
    // Written by the Settings app, some time within [from, to]: it may land after a later
    // line's own write. bmsim's own writes land in the order of their lines.
    bool landsLate = false;
    // What a write of another key by the Settings app within [from, to] may have put back: it
    // stores the whole file as it read it, perhaps before a line's own write of this key.
    bool mayRevert = false;
  };
  std::map<std::string, std::vector<Change>> changes_;
  mutable std::set<std::string> read_; // the index is read by one thread, the model's
};

// A process's background tasks from its launch to a moment.
struct Tasks {
  // Whether every one began kept: the library's switch and the master switch certainly on from
  // the first one's start to the moment.
  bool allKept = true;
  double firstBegan = kForever;
  int running = 0;                // how many run at the moment
  double runningSince = kForever; // the begin of the oldest task still running
  double lastEnded = -kForever;   // the latest end, expiry, suspension or exit
};

// A copy the walk made, and the URLs that the watch finds in it.
struct Copy {
  double began, ended;
  std::vector<std::string> urls;
};

// Whether the device was locked as SpringBoard said, as of an event.
struct LockState {
  bool locked = false;
  double changed = 0;            // when it last changed (or the device booted)
  double lockedAt = 0;           // the latest lock, or press of the lock button while locked
  double unlockedAt = -kForever; // the latest unlock
};

class HistoryIndex {
public:
  explicit HistoryIndex(const History &history);

  const History &history() const { return history_; }
  const std::vector<Step> &steps() const { return history_.steps; }
  const std::vector<platform::TimelineEvent> &events() const { return history_.events; }
  const SettingsInForce &settings() const { return settings_; }

  // The step during which (or after which, before the next) a moment fell.
  size_t stepAt(double seconds) const;
  // The settings line the Settings app was answering at the event of that index: the first not
  // answered before it; steps().size() when every one was.
  size_t answering(size_t event) const;
  // The events of a name, as indices into events(), in order.
  const std::vector<size_t> &named(const std::string &name) const;
  // The events whose id is app (empty: those without one), as indices into events(), in order.
  const std::vector<size_t> &eventsOf(const std::string &app) const;
  // The applications launched, in the order of their first launch.
  const std::vector<std::string> &appsSeen() const { return appsSeen_; }
  // The applications whose switch of prefix the walk set, in the order it first did.
  std::vector<std::string> switchedApps(const std::string &prefix) const;
  const std::vector<Copy> &copies() const { return copies_; }

  // Whether a restart or a reboot of the system's processes happened (or may have) within
  // [from, to]: what the processes held is gone then.
  bool disturbed(double from, double to) const;
  // Whether the application ended within [from, to]: what it was about to do then is lost with
  // it.
  bool endedWithin(const std::string &app, double from, double to) const;
  // Whether the device went to sleep within [from, to]: its applications stood still meanwhile.
  bool sleptWithin(double from, double to) const;
  // Whether SpringBoard was restarted (alone) since the device last booted, before a moment.
  bool springBoardRestartedBefore(double seconds) const;
  // The latest app.launch of app at or before a moment, or -infinity.
  double launchedBefore(const std::string &app, double seconds) const;
  // Whether app was launched in the background within [from, from + seconds].
  bool launchedInBackground(const std::string &app, double from, double seconds) const;
  // When the device booted again for the reboot step at index: the device.boot after those of
  // the device line and of the reboots before it (on the device's own clock a reboot line may
  // begin at the moment the device line booted it); -1 when it did not.
  double bootOf(size_t reboot) const;
  // The lock as of the event at index, from the lock, unlock and boot events before it.
  LockState lockBefore(size_t index) const;
  // The application's background tasks from its launch to a moment.
  Tasks tasksOf(const std::string &app, double until) const;

private:
  const History &history_;
  std::vector<size_t> answers_;       // settingsAnswers() of the history
  std::vector<size_t> settingsLines_; // the settings lines, as indices into steps, in order
  SettingsInForce settings_;
  std::map<std::string, std::vector<size_t>> byName_, byApp_;
  std::map<std::string, std::vector<double>> launches_; // by application
  std::vector<std::string> appsSeen_;
  std::vector<Copy> copies_;
  std::vector<std::pair<double, double>> disturbances_; // restarts and reboots: began, ended
  std::vector<std::pair<size_t, LockState>> locks_;     // as of each event after a change
};

} // namespace bm::sim::explore
