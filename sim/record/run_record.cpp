/*
 * Turns a finished run into one JSON record and reads such a record back. runRecord joins each
 * played line to its command by line number, puts its times on the device's clock, and gathers the
 * events, preference changes and section outcomes. For a failed expectation it calls
 * nearestEvents, which picks the events that best explain the failure and names them by index into
 * the same event list the record holds, so that list must keep the runner's order. The text
 * functions put a run's durations into words.
 */
#include "run_record.h"

#include "device_description.h"
#include "event_json.h"

#include <fstream>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

using json = nlohmann::json;

namespace bm::sim {

namespace {

const char *outcomeName(PlayedLine::Outcome outcome) {
  switch (outcome) {
  case PlayedLine::Outcome::Done:
    return "done";
  case PlayedLine::Outcome::Held:
    return "held";
  case PlayedLine::Outcome::Failed:
    return "failed";
  case PlayedLine::Outcome::Error:
    return "error";
  }
  // Reached only by a value outside the enum; it counts as an error rather than leaving the
  // function without a result.
  return "error";
}

// Whether the event has the expected value of one field, as an expectation compares it.
bool fieldMatches(const platform::TimelineEvent &event,
                  const std::pair<std::string, std::string> &field) {
  // The pattern takes the event's own name, so the name always agrees and the field alone decides.
  return matches({event.name, {field}}, event);
}

// The words that say how the event differs from the pattern: each field it lacks or has
// otherwise, and its name when that differs.
json differences(const EventPattern &pattern, const platform::TimelineEvent &event) {
  json words = json::array();
  if (event.name != pattern.name)
    words.push_back("is " + event.name + ", not " + pattern.name);
  for (const auto &field : pattern.fields) {
    if (fieldMatches(event, field))
      continue;
    // An empty value is worded as a missing field, so the reader sees "no KEY" instead of "KEY="
    // with nothing after it.
    const std::string actual = event.field(field.first);
    words.push_back(actual.empty()
                        ? "no " + field.first + " (expected " + field.second + ")"
                        : field.first + "=" + actual + " (expected " + field.second + ")");
  }
  return words;
}

// How far a time lies from a window: none inside it.
double distance(double seconds, double start, double end) {
  // Both ends count as inside. For a window from 10 to 12, a time of 9 gives 1, 12 gives 0 and 15
  // gives 3.
  return seconds < start ? start - seconds : seconds > end ? seconds - end : 0;
}

const char *when(double seconds, double start, double end) {
  return seconds < start ? "before the wait" : seconds > end ? "after the wait" : "during the wait";
}

} // namespace

// The range from..to bounds the search for an expect-no and for the fallback by other names;
// events of the expected name are sought in the whole run. The answer is in timeline order, not in
// order of likeness.
json nearestEvents(const Command &expectation, const std::vector<platform::TimelineEvent> &events,
                   size_t from, size_t to, double windowStart, double windowEnd) {
  const EventPattern &pattern = expectation.event;
  // Keeps the indexes within the list; a range that starts at or past its end yields nothing.
  to = std::min(to, events.size());
  std::vector<size_t> chosen;
  if (expectation.verb == Verb::ExpectNo) {
    // For an expect-no the culprits are the events that did match, the first five of them.
    for (size_t i = from; i < to && chosen.size() < 5; ++i)
      if (matches(pattern, events[i]))
        chosen.push_back(i);
  } else {
    // Alike first: the same name, the most fields as expected, the nearest the wait.
    std::vector<std::pair<std::pair<int, double>, size_t>> ranked;
    // Goes beyond the wait on purpose: an event that came too early or too late is often the
    // explanation, and "when" tells which it was.
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].name != pattern.name)
        continue;
      const int differing = static_cast<int>(
          std::count_if(pattern.fields.begin(), pattern.fields.end(),
                        [&](const auto &field) { return !fieldMatches(events[i], field); }));
      // Pairs compare their first part first: an event with no differing field 30 seconds away
      // ranks before one with a single difference inside the window.
      ranked.push_back({{differing, distance(events[i].seconds, windowStart, windowEnd)}, i});
    }
    // None of that name: what came during the wait with a field as expected (the same
    // application), else the last of what came.
    if (ranked.empty())
      for (size_t i = from; i < to; ++i) {
        const platform::TimelineEvent &event = events[i];
        if (event.name == "log" || event.name == "app.tick")
          continue;
        const bool related =
            std::any_of(pattern.fields.begin(), pattern.fields.end(), [&](const auto &field) {
              return event.field(field.first) == field.second;
            });
        // Related events come first, then the latest: with the window ending at 20, an event at 18
        // scores 2 and beats one at 12, which scores 8.
        ranked.push_back({{related ? 0 : 1, windowEnd - event.seconds}, i});
      }
    // Compares the scores only; being stable, it leaves equal ones in timeline order.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (size_t i = 0; i < ranked.size() && i < 3; ++i)
      chosen.push_back(ranked[i].second);
    std::sort(chosen.begin(), chosen.end());
  }
  json nearest = json::array();
  for (size_t i : chosen)
    nearest.push_back(
        {{"index", i},
         {"differs",
          expectation.verb == Verb::ExpectNo ? json::array() : differences(pattern, events[i])},
         {"when", when(events[i].seconds, windowStart, windowEnd)}});
  return nearest;
}

// Below a minute it keeps tenths, and a negative time shows as 0.0 s. From a minute on, the
// fraction is dropped: 3725.9 becomes 3725, written "1 h 02 min 05 s".
std::string durationText(double seconds) {
  char text[48];
  if (seconds < 60) {
    std::snprintf(text, sizeof text, "%.1f s", std::max(0.0, seconds));
    return text;
  }
  const long whole = std::lround(std::floor(seconds));
  const long hours = whole / 3600, minutes = whole / 60 % 60, rest = whole % 60;
  if (hours)
    std::snprintf(text, sizeof text, "%ld h %02ld min %02ld s", hours, minutes, rest);
  else
    std::snprintf(text, sizeof text, "%ld min %02ld s", minutes, rest);
  return text;
}

std::string runTimesText(const RunClock &clock) {
  if (clock.mode == "wall")
    return durationText(clock.wallSeconds) + " on the wall clock";
  return durationText(clock.deviceSeconds) + " of device time in " +
         durationText(clock.wallSeconds);
}

json readRunRecord(const std::string &path) {
  std::ifstream in(path);
  if (!in)
    return nullptr;
  // Parsing with exceptions off gives a discarded value for malformed text, which becomes null
  // just as an unopened file does; callers need one check for both.
  json record = json::parse(in, nullptr, false);
  return record.is_discarded() ? json(nullptr) : record;
}

json runRecord(const RunInput &run) {
  const Runner &runner = run.runner;
  const std::vector<platform::TimelineEvent> &events = runner.events();
  // Points into run.commands, which must outlive this map. When commands share a line number, the
  // first one stands for it.
  std::map<int, const Command *> byLine;
  for (const Command &command : run.commands)
    byLine.emplace(command.line, &command);

  json record;
  record["file"] = run.file;
  record["ios"] = run.plan.device.ios;
  record["status"] = run.status == 0 ? "held" : "failed";
  record["end"] = runner.clock().seconds(run.end);
  record["device"] = describeDevice(run.plan.device, run.file);
  record["root"] = run.runner.deviceRoot().string();

  json eventList = json::array();
  for (const platform::TimelineEvent &event : events)
    eventList.push_back(eventJson(event));
  record["events"] = std::move(eventList);

  json lines = json::array();
  // Blank lines are kept too, so a line's place in the array follows its place in the text.
  std::stringstream reader(run.text);
  for (std::string line; std::getline(reader, line);)
    lines.push_back(line);
  record["lines"] = std::move(lines);

  json played = json::array(), preferences = json::array();
  double mark = 0; // when the last line that is not an expectation began
  for (const PlayedLine &line : runner.played()) {
    const Command *command = byLine.count(line.line) ? byLine[line.line] : nullptr;
    const double from = runner.clock().seconds(line.began), to = runner.clock().seconds(line.ended);
    json entry{{"line", line.line}, {"verb", command ? command->name : ""}, {"from", from},
               {"to", to},          {"outcome", outcomeName(line.outcome)}, {"why", line.why}};
    if (command && command->isExpectation()) {
      entry["expected"] = command->event.text();
      // Starts at the last action, not at the expectation: after an action begun at 4.0, two
      // expectations ending at 6.0 and 9.5 get the windows 4.0 to 6.0 and 4.0 to 9.5.
      entry["window"] = {mark, to};
      if (line.outcome == PlayedLine::Outcome::Failed)
        entry["nearest"] =
            nearestEvents(*command, events, line.eventsFrom, line.eventsTo, mark, to);
    } else if (line.verb != Verb::Section) {
      // A section heading leaves the mark alone, so an expectation right after it still looks back
      // to the action before it.
      mark = from;
    }
    // A null value tells a removed key from one that was set. The second argument is read only for
    // the verbs that store a value.
    if (command && (line.verb == Verb::Set || line.verb == Verb::Write || line.verb == Verb::Unset))
      preferences.push_back(
          {{"seconds", from},
           {"key", command->arguments[0]},
           {"value", line.verb == Verb::Unset ? json(nullptr) : json(command->arguments[1])}});
    played.push_back(std::move(entry));
  }

  // A section's lines run to the next section's line.
  json sections = json::array();
  const std::vector<PlannedSection> &planned = run.plan.sections;
  for (size_t s = 0; s < planned.size(); ++s) {
    const PlannedSection &section = planned[s];
    const int end = s + 1 < planned.size() ? planned[s + 1].line : INT32_MAX;
    // Starts as the outcome of a section none of whose lines were played.
    std::string outcome = section.applies ? "not-played" : "n/a";
    for (const PlayedLine &line : runner.played()) {
      if (line.line < section.line || line.line >= end)
        continue;
      // Only "not-played" turns into "held", so a failure already found stays, and one found later
      // replaces "held".
      if (line.line == section.line && outcome == "not-played")
        outcome = "held";
      if (line.outcome == PlayedLine::Outcome::Failed || line.outcome == PlayedLine::Outcome::Error)
        outcome = "failed";
    }
    sections.push_back({{"title", section.title},
                        {"line", section.line},
                        {"generations", section.generations},
                        {"outcome", outcome}});
  }
  record["played"] = std::move(played);
  record["sections"] = std::move(sections);
  record["preferences"] = std::move(preferences);
  record["clock"] = run.clock.mode;
  record["deviceSeconds"] = run.clock.deviceSeconds;
  record["wallSeconds"] = run.clock.wallSeconds;
  return record;
}

} // namespace bm::sim
