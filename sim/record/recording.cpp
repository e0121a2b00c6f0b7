#include "recording.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace bm::sim {

namespace {

// What is made an expectation: the events a person would check after an action, each named by
// the fields that tell it apart, and how long after the action it may come to count as the
// action's (a suspension comes once the background time has run out; a sleep once
// PreventSleepTime has passed since the lock). A timed effect, one that comes only once its time
// has passed, is expected not to come before then either.
struct Expected {
  const char *event;
  std::vector<const char *> fields;
  double window;              // seconds after the action; the background time's added when told
  bool afterBackgroundTime;   // the window runs from the end of the background time
  bool timed = false;         // an effect of a time running out
  const char *onlyWhere = ""; // a field=value the event must hold
};

const std::vector<Expected> &expectedEvents() {
  static const std::vector<Expected> table{
      {"tab", {"browser", "url"}, 5, false},
      {"banner", {"title", "message"}, 5, false},
      {"notification", {"body"}, 5, false},
      {"readinglist.add", {"url"}, 5, false},
      {"app.launch", {"id", "mode"}, 20, false, false, "mode=background"},
      {"app.suspend", {"id"}, 10, true, true},
      {"device.sleep", {}, 120, false, true},
      {"idlesleep.allow", {}, 120, false, true},
      {"device.wake", {}, 5, false},
      {"settings.set", {"key", "value"}, 5, false},
  };
  return table;
}

// How much sooner than it came on the recorded run a timed effect may come on a replay: a tenth
// of its time, at least a second.
double slack(double seconds) { return std::max(1.0, seconds / 10); }

// Seconds to a tenth, rounded down.
std::string tenthsBelow(double seconds) { return secondsText(std::floor(seconds * 10) / 10); }

const Expected *expectedOf(const platform::TimelineEvent &event) {
  for (const Expected &expected : expectedEvents()) {
    if (event.name != expected.event)
      continue;
    const std::string where = expected.onlyWhere;
    const size_t equals = where.find('=');
    if (!where.empty() && event.field(where.substr(0, equals)) != where.substr(equals + 1))
      return nullptr;
    return &expected;
  }
  return nullptr;
}

// The longest value an expectation names whole; a longer one is named by its beginning.
constexpr size_t kLongestValue = 200;

// Seconds to a tenth.
std::string tenths(double seconds) {
  return secondsText(std::max(0.0, std::round(seconds * 10) / 10));
}

} // namespace

Command deviceLine(const DeviceOptions &options) {
  std::vector<std::string> values;
  if (options.ios.starts_with("cf "))
    values.push_back("cf=" + options.ios.substr(3));
  else
    values.push_back("ios=" + options.ios);
  values.push_back("background-time=" + secondsText(options.backgroundTime));
  if (!options.rocketBootstrap)
    values.push_back("rocketbootstrap=no");
  if (!options.tweak)
    values.push_back("tweak=no");
  return commandOf("device", std::move(values));
}

Recording::Recording(const DeviceOptions &device, double startedAt)
    : device_(deviceLine(device)), backgroundTime_(device.backgroundTime), startedAt_(startedAt) {}

void Recording::played(const Command &action, double began, double ended) {
  // A wait or an expectation acts on nothing: the time it took is counted between actions.
  if (action.verb == Verb::Wait || action.isExpectation() || action.isBlock() ||
      action.verb == Verb::Device || action.verb == Verb::Section)
    return;
  actions_.push_back({action, began, ended});
}

bool Recording::observed(const platform::TimelineEvent &event) {
  const Expected *expected = event.seconds < startedAt_ ? nullptr : expectedOf(event);
  if (!expected)
    return false;
  // Only the fields that tell it apart, each as a line would match it: a long one (a banner
  // telling a long copied text) by its beginning, as a prefix.
  platform::TimelineEvent kept{event.seconds, event.process, event.name, {}};
  for (const char *field : expected->fields) {
    std::string value = event.field(field);
    if (value.size() > kLongestValue) {
      size_t cut = kLongestValue;
      while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80)
        --cut; // not inside a character
      value = value.substr(0, cut) + "*";
    }
    kept.fields.emplace_back(field, std::move(value));
  }
  events_.push_back(std::move(kept));
  return true;
}

std::vector<Recording::Line> Recording::lines(const std::set<int> &dropped) const {
  if (actions_.empty())
    return {};
  std::vector<Line> lines{{Line::Kind::Device, toLine(device_)}};
  double ready = startedAt_; // when the device was last ready for the next action
  for (size_t i = 0; i < actions_.size(); ++i) {
    const Action &action = actions_[i];
    const double next = i + 1 < actions_.size() ? actions_[i + 1].began : INFINITY;
    if (action.began - ready >= 0.05)
      lines.push_back({Line::Kind::Wait, "wait " + tenths(action.began - ready)});
    lines.push_back({Line::Kind::Action, toLine(action.command)});
    // On a replay the action plays, then each kept expectation waits for its event.
    ready = action.ended;
    std::set<std::string> made;
    for (size_t number = 0; number < events_.size(); ++number) {
      const platform::TimelineEvent &event = events_[number];
      const Expected &expected = *expectedOf(event);
      const double after = event.seconds - action.began;
      const double window = expected.window + (expected.afterBackgroundTime ? backgroundTime_ : 0);
      if (event.seconds < action.began || event.seconds >= next || after > window)
        continue;
      std::vector<std::string> values{event.name};
      for (const char *field : expected.fields)
        values.push_back(std::string(field) + "=" + event.field(field));
      // A timed effect: first none for as long as it did not come (the replay then stands where
      // it came, less the slack), then it.
      std::vector<std::string> before;
      double from = ready;
      const double quiet = event.seconds - slack(after) - from;
      if (expected.timed && quiet >= 1) {
        before = values;
        before.insert(before.end(), {"for", tenthsBelow(quiet)});
        from += std::floor(quiet * 10) / 10;
      }
      // As a person would write it: the default time left out.
      const double within = std::ceil((before.empty() ? after : event.seconds - from) * 1.5 + 2);
      if (within > 5)
        values.insert(values.end(), {"within", secondsText(within)});
      std::string text;
      try {
        text = toLine(commandOf("expect", std::move(values)));
        if (!before.empty())
          text = toLine(commandOf("expect-no", std::move(before))) + "\n" + text;
      } catch (const std::invalid_argument &) {
        continue; // a value no line can hold (a double quote an application put in it)
      }
      // The same event twice after one action is one expectation: both would match the first.
      if (!made.insert(text).second || dropped.count(static_cast<int>(number)))
        continue;
      lines.push_back({Line::Kind::Expectation, text, static_cast<int>(number)});
      ready = std::max(ready, event.seconds);
    }
  }
  return lines;
}

std::string Recording::text(const std::set<int> &dropped) const {
  std::string text;
  for (const Line &line : lines(dropped))
    text += line.text + "\n";
  return text;
}

} // namespace bm::sim
