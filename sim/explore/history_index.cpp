/*
 * Turns a played walk, its steps and the events reported meanwhile, into lookups by moment, name
 * and application. HistoryIndex first pairs settings lines with their answers, builds
 * SettingsInForce from the pairs, then files the events and the steps in one pass each. A
 * setting's change is kept as an interval in which it may take effect, so during() yields every
 * possible value and over(), on() and off() claim only what they all agree on. Events and steps
 * are held as indices into the history, which is kept by reference and must outlive the index.
 */
#include "history_index.h"

#include "promised.h"
#include "promises.h"

#include <algorithm>
#include <regex>

namespace bm::sim::explore {

using platform::TimelineEvent;

namespace {

// What the Settings app recorded storing for a tap of key: the first settings.set of it reported
// while it answered the tap's line, from the line until it has settled, as a value of the key's
// kind (a switch stored as 1 or 0).
std::optional<std::pair<double, std::string>> storedByTap(const Step &step, const std::string &key,
                                                          const std::string &asked,
                                                          const std::vector<TimelineEvent> &events,
                                                          size_t from, size_t answer) {
  // An unanswered line has events.size() as its answer, so its search runs to the end of the
  // history.
  for (size_t i = from; i < std::min(answer, events.size()); ++i) {
    const TimelineEvent &event = events[i];
    // A step from 10 to 10.5 takes events from 9.998 to 12.5: the stamps may disagree slightly at
    // the start, and the app may still be launching at the end.
    if (event.seconds < step.began - kStamps || event.seconds > step.ended + kTapSettles ||
        event.name != "settings.set" || event.field("key") != key)
      continue;
    const std::string value = event.field("value");
    // over() compares values as text, so a stored 1 left as it is would look like a change from
    // "true".
    if (asked == "true" || asked == "false")
      return std::make_pair(event.seconds, std::string(isOn(value) ? "true" : "false"));
    return std::make_pair(event.seconds, value);
  }
  return std::nullopt;
}

} // namespace

std::vector<size_t> settingsAnswers(const std::vector<Step> &steps,
                                    const std::vector<TimelineEvent> &events) {
  // Steps keep events.size() unless an answer is found for them below.
  std::vector<size_t> answers(steps.size(), events.size());
  size_t event = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].command.verb != Verb::Settings)
      continue;
    // The cursor only moves forward and is never reset, so the nth settings line gets the nth
    // settings.done.
    while (event < events.size() && events[event].name != "settings.done")
      ++event;
    if (event == events.size())
      break;
    answers[i] = event++;
  }
  return answers;
}

// Changes are recorded in the order of the steps, which during() and cameOnBefore() rely on. The
// first pass takes each line's own change; the second adds what the taps may have undone, which
// needs every tap known first.
SettingsInForce::SettingsInForce(const std::vector<Step> &steps,
                                 const std::vector<TimelineEvent> &events,
                                 const std::vector<size_t> &answers) {
  size_t answered = 0; // the events after the answer to the last settings line so far
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step &step = steps[i];
    const Command &command = step.command;
    if (command.verb == Verb::Set || command.verb == Verb::Write || command.verb == Verb::Unset) {
      const std::string &key = command.arguments[0];
      const double settles = command.verb == Verb::Write ? kWriteSettles : kPostSettles;
      // A global option written without the notification waits for a reload nobody posts.
      const double to =
          command.verb == Verb::Write && isGlobalOption(key) ? kForever : step.ended + settles;
      // Unsetting is recorded as a change to the default, so a key's list needs no notion of
      // absence.
      const std::string value =
          command.verb == Verb::Unset ? optionDefault(key) : command.arguments[1];
      changes_[key].push_back({step.began, to, value});
    } else if (command.verb == Verb::Settings && command.arguments.size() == 3 &&
               command.arguments[0] == "set") {
      const std::string &key = command.arguments[1];
      if (const auto stored =
              storedByTap(step, key, command.arguments[2], events, answered, answers[i]))
        changes_[key].push_back({step.began, stored->first + kPostSettles, stored->second, true});
    }
    // Any answered settings line moves the start on, even one that set nothing, so that its events
    // are not taken for the next tap's.
    if (command.verb == Verb::Settings && answers[i] < events.size())
      answered = answers[i] + 1;
  }
  // A tap's write of one key may undo a line's write of another made while the tap was on its
  // way, putting back the value before it.
  std::vector<std::pair<std::string, Change>> taps;
  // The taps are copied out before the lists are rebuilt: the reverts added below also carry
  // landsLate and would otherwise pass for taps themselves.
  for (const auto &[key, changes] : changes_)
    for (const Change &change : changes)
      if (change.landsLate)
        taps.push_back({key, change});
  // For example, a key that is "false" is set to "true" at 10.0 while another key's tap spans 9.5
  // to 10.8: a possible return to "false" within 10.0 to 10.8 is added right after the change.
  for (auto &[key, changes] : changes_) {
    std::vector<Change> with;
    std::string before = optionDefault(key);
    for (const Change &change : changes) {
      with.push_back(change);
      if (!change.landsLate)
        for (const auto &[tapped, tap] : taps)
          if (tapped != key && change.from >= tap.from && change.from <= tap.to)
            with.push_back({change.from, tap.to, before, true, true});
      before = change.value;
    }
    changes = std::move(with);
  }
}

std::vector<std::string> SettingsInForce::during(const std::string &key, double from,
                                                 double to) const {
  // Noted before the lookup, so that a key the walk never changed counts as asked about too.
  read_.insert(key);
  std::vector<std::string> values{optionDefault(key)};
  auto found = changes_.find(key);
  if (found == changes_.end())
    return values;
  // In force before the interval: the last change made before it, or one of the Settings app's
  // which may have landed after it (its own value, or another key's tap putting back the old).
  const std::vector<Change> &changes = found->second;
  size_t last = changes.size();
  // A possible revert cannot be the base, as it may not have happened. A change whose interval
  // ends exactly at from is not past yet; the last loop adds it.
  for (size_t i = 0; i < changes.size(); ++i)
    if (changes[i].to < from && !changes[i].mayRevert)
      last = i;
  if (last < changes.size()) {
    values.front() = changes[last].value;
    // A late write stays possible long afterwards. With a tap of "false" over 10 to 12 and a line
    // setting "true" at 11, asking about 20 to 25 gives both values, as nothing tells which landed
    // last.
    for (size_t i = 0; i < changes.size(); ++i)
      if (i != last && changes[i].landsLate && changes[i].to >= changes[last].from &&
          (i < last || changes[i].mayRevert) && changes[i].from <= to)
        values.push_back(changes[i].value);
  }
  // Both ends count. A value may be added twice, which does not matter to over(), as it only asks
  // whether all are equal.
  for (const Change &change : changes)
    if (change.from <= to && change.to >= from)
      values.push_back(change.value);
  return values;
}

std::optional<std::string> SettingsInForce::over(const std::string &key, double from,
                                                 double to) const {
  // during() returns at least one value, so front() exists even for a key without changes.
  const std::vector<std::string> values = during(key, from, to);
  if (std::any_of(values.begin(), values.end(),
                  [&](const std::string &value) { return value != values.front(); }))
    return std::nullopt; // it may have changed within
  return values.front();
}

bool SettingsInForce::on(const std::string &key, double from, double to) const {
  // False also when the value is uncertain, so on() being false does not mean that off() is true.
  const auto value = over(key, from, to);
  return value && isOn(*value);
}

bool SettingsInForce::off(const std::string &key, double from, double to) const {
  const auto value = over(key, from, to);
  return value && !isOn(*value);
}

std::optional<bool> SettingsInForce::switchOver(const std::string &key, double from,
                                                double to) const {
  const auto value = over(key, from, to);
  if (!value)
    return std::nullopt;
  return isOn(*value);
}

double SettingsInForce::cameOnBefore(const std::string &key, double seconds,
                                     double bridging) const {
  read_.insert(key);
  // With wentOff at -infinity, the first switching on from a default of off counts whatever the
  // bridging. A switch on by default and never switched off gives -infinity.
  double came = -kForever, wentOff = -kForever;
  bool was = isOn(optionDefault(key));
  auto found = changes_.find(key);
  if (found == changes_.end())
    return came;
  for (const Change &change : found->second) {
    if (change.from > seconds)
      break;
    // With a bridging of 5, on at 10, off at 20 and on at 23 leaves 10 as the answer; on again
    // only at 26 makes it 26.
    if (isOn(change.value) && !was && change.from - wentOff > bridging)
      came = change.from;
    if (!isOn(change.value) && was)
      wentOff = change.from;
    was = isOn(change.value);
  }
  return came;
}

// Members are initialised in the order of their declaration, so answers_ must stay declared before
// settings_, which is built from it.
HistoryIndex::HistoryIndex(const History &history)
    : history_(history), answers_(settingsAnswers(history.steps, history.events)),
      settings_(history.steps, history.events, answers_) {
  LockState lock;
  for (size_t i = 0; i < history.events.size(); ++i) {
    const TimelineEvent &event = history.events[i];
    byName_[event.name].push_back(i);
    const std::string app = event.field("id");
    byApp_[app].push_back(i);
    if (event.name == "app.launch") {
      launches_[app].push_back(event.seconds);
      if (std::find(appsSeen_.begin(), appsSeen_.end(), app) == appsSeen_.end())
        appsSeen_.push_back(app);
    }
    if (event.name == "device.lock" || event.name == "device.unlock" ||
        event.name == "device.boot") {
      const bool locking = event.name == "device.lock";
      if (locking) // from unlocked, or the lock button pressed again: its delay starts anew
        lock.lockedAt = event.seconds;
      if (event.name == "device.unlock")
        lock.unlockedAt = event.seconds;
      // Locking at 10 and pressing the button again at 14 leaves changed at 10 and moves lockedAt
      // to 14. A boot counts as a change even from unlocked, and leaves the device unlocked.
      if (locking != lock.locked || event.name == "device.boot")
        lock.changed = event.seconds;
      lock.locked = locking;
      locks_.push_back({i, lock});
    }
  }

  for (size_t i = 0; i < history.steps.size(); ++i)
    if (history.steps[i].command.verb == Verb::Settings)
      settingsLines_.push_back(i);

  // Static, as compiling a regex is costly. A match ends at the first character outside the set,
  // such as a space or a double quote, but a full stop or closing bracket right after the URL is
  // taken into it.
  static const std::regex url("(https?://[-_.!~*'()a-zA-Z0-9;/?:@&=+$,%#]+)");
  for (const Step &step : history.steps) {
    const Command &command = step.command;
    if (command.verb == Verb::Restart || command.verb == Verb::Reboot)
      disturbances_.push_back({step.began, step.ended});
    if (command.verb == Verb::CopyURL) {
      copies_.push_back({step.began, step.ended, {command.arguments.back()}});
    } else if (command.verb == Verb::Copy) {
      Copy copy{step.began, step.ended, {}};
      const std::string &text = command.arguments.back();
      for (auto match = std::sregex_iterator(text.begin(), text.end(), url);
           match != std::sregex_iterator(); ++match)
        copy.urls.push_back(match->str());
      // A copy without a URL is kept too, with an empty list.
      copies_.push_back(std::move(copy));
    }
  }
}

// Gives 0 for a moment before the first step, and the later of two steps that began together.
size_t HistoryIndex::stepAt(double seconds) const {
  size_t index = 0;
  for (size_t i = 0; i < steps().size(); ++i)
    if (steps()[i].began <= seconds)
      index = i;
  return index;
}

size_t HistoryIndex::answering(size_t event) const {
  // The settings lines' answers come in their order.
  const auto line = std::lower_bound(settingsLines_.begin(), settingsLines_.end(), event,
                                     [&](size_t step, size_t at) { return answers_[step] < at; });
  // An unanswered line's events.size() exceeds every event's index, which keeps the order the
  // search needs. With answers at events 4 and 9, event 4 belongs to the first line, 5 to the
  // second and 10 to none.
  return line == settingsLines_.end() ? steps().size() : *line;
}

const std::vector<size_t> &HistoryIndex::named(const std::string &name) const {
  // One shared empty list, so that a reference can be returned for a name that never occurred.
  static const std::vector<size_t> none;
  auto found = byName_.find(name);
  return found == byName_.end() ? none : found->second;
}

const std::vector<size_t> &HistoryIndex::eventsOf(const std::string &app) const {
  static const std::vector<size_t> none;
  auto found = byApp_.find(app);
  return found == byApp_.end() ? none : found->second;
}

std::vector<std::string> HistoryIndex::switchedApps(const std::string &prefix) const {
  std::vector<std::string> apps;
  for (const Step &step : steps()) {
    const auto &arguments = step.command.arguments;
    std::string key;
    if (step.command.verb == Verb::Set || step.command.verb == Verb::Write)
      key = arguments[0];
    else if (step.command.verb == Verb::Settings && arguments.size() == 3)
      key = arguments[1];
    // Other verbs leave the key empty, which no non-empty prefix matches. A tap counts whether or
    // not the app stored anything.
    if (key.starts_with(prefix) &&
        std::find(apps.begin(), apps.end(), key.substr(prefix.size())) == apps.end())
      apps.push_back(key.substr(prefix.size()));
  }
  return apps;
}

bool HistoryIndex::disturbed(double from, double to) const {
  // A step disturbs for one second after its end: one from 10 to 12 touches an interval starting
  // at 12.5 but not one at 13.5.
  return std::any_of(disturbances_.begin(), disturbances_.end(),
                     [&](const auto &step) { return step.first <= to && step.second + 1 >= from; });
}

bool HistoryIndex::endedWithin(const std::string &app, double from, double to) const {
  for (size_t i : eventsOf(app)) {
    const TimelineEvent &event = events()[i];
    if ((event.name == "app.exit" || event.name == "app.kill") && event.seconds >= from &&
        event.seconds <= to)
      return true;
  }
  return false;
}

// Looks for the moment of falling asleep, so a device already asleep at from does not count.
bool HistoryIndex::sleptWithin(double from, double to) const {
  for (size_t i : named("device.sleep"))
    if (events()[i].seconds >= from && events()[i].seconds <= to)
      return true;
  return false;
}

bool HistoryIndex::springBoardRestartedBefore(double seconds) const {
  bool restarted = false;
  for (const Step &step : steps()) {
    if (step.began >= seconds)
      break;
    // A reboot clears the mark, and a restart of another process leaves it as it was.
    if (isStep(step, Verb::Restart, "SpringBoard"))
      restarted = true;
    else if (step.command.verb == Verb::Reboot)
      restarted = false;
  }
  return restarted;
}

double HistoryIndex::launchedBefore(const std::string &app, double seconds) const {
  // The launches are in event order, so the last match is the latest. For an app never launched,
  // -infinity lets tasksOf() take its events from the start.
  double launched = -kForever;
  auto found = launches_.find(app);
  if (found != launches_.end())
    for (double at : found->second)
      if (at <= seconds)
        launched = at;
  return launched;
}

// Here seconds is a length counted from from, not a moment as in launchedBefore().
bool HistoryIndex::launchedInBackground(const std::string &app, double from, double seconds) const {
  for (size_t i : eventsOf(app)) {
    const TimelineEvent &event = events()[i];
    if (event.name == "app.launch" && event.field("mode") == "background" &&
        event.seconds >= from && event.seconds <= from + seconds)
      return true;
  }
  return false;
}

double HistoryIndex::bootOf(size_t reboot) const {
  size_t boot = 1; // the device line's own is the first
  // For the walk's second reboot one earlier reboot is counted, so boot is 2, the third
  // device.boot.
  for (size_t i = 0; i < reboot; ++i)
    if (steps()[i].command.verb == Verb::Reboot)
      ++boot;
  const std::vector<size_t> &boots = named("device.boot");
  return boot < boots.size() ? events()[boots[boot]].seconds : -1;
}

// The event's own change is left out: with changes at events 3 and 8, index 8 gives the state
// after 3, and index 9 that after 8. Before any change the device counts as unlocked.
LockState HistoryIndex::lockBefore(size_t index) const {
  auto after = std::lower_bound(locks_.begin(), locks_.end(), index,
                                [](const auto &change, size_t i) { return change.first < i; });
  return after == locks_.begin() ? LockState{} : std::prev(after)->second;
}

Tasks HistoryIndex::tasksOf(const std::string &app, double until) const {
  Tasks tasks;
  const double launched = launchedBefore(app, until);
  for (size_t i : eventsOf(app)) {
    const TimelineEvent &event = events()[i];
    if (event.seconds < launched || event.seconds > until)
      continue;
    if (event.name == "app.task.begin") {
      tasks.firstBegan = std::min(tasks.firstBegan, event.seconds);
      // Set only when the count rises from zero: begins at 10 and 12 and an end at 15 leave one
      // running, since 10.
      if (tasks.running++ == 0)
        tasks.runningSince = event.seconds;
    } else if (event.name == "app.task.end") {
      // An end without a begin in this span must not take the count below zero, or the next begin
      // would not set runningSince.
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
  // With no task there is no start to ask from, and the settings are not asked, so these keys are
  // not marked as read for it.
  if (tasks.firstBegan == kForever)
    return tasks;
  tasks.allKept = settings_.on("Enabled", tasks.firstBegan - kSlack, until) &&
                  settings_.on("BMEnable-" + app, tasks.firstBegan - kSlack, until);
  return tasks;
}

} // namespace bm::sim::explore
