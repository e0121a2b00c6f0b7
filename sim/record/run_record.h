// A scenario's run as a record that a page draws, a trace is made from and bmsim matrix collects:
// the device, the timeline's events, each line as it was played, each section's outcome.
#pragma once

#include "generations.h"
#include "runner.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace bm::sim {

// What a run took on the device's clock and on the wall clock, and the device clock's mode.
struct RunClock {
  std::string mode;         // "device", "paced" or "wall" (no clock: the machine's own time)
  double deviceSeconds = 0; // the run's time on the device's clock
  double wallSeconds = 0;   // and on the wall clock
};

struct RunInput {
  std::string file;         // the scenario file, as given
  std::string text;         // its text as written
  const ScenarioPlan &plan; // the sections and the device it played at
  const std::vector<Command> &commands;
  const Runner &runner;
  int status;                                // bmsim run's exit status: 0 held, 1 failed
  std::chrono::steady_clock::time_point end; // when the run ended, before the device went
  RunClock clock;
};

// {"file", "ios", "status" ("held" | "failed"), "end" (the device's time when the run ended),
//  "device" (describeDevice's), "root" (the device's folder, gone once the run ended unless kept),
//  "events" ([{"seconds", "process", "name", "fields"}]),
//  "lines" (the file's lines as written, the first at index 0),
//  "played" ([{"line", "verb", "from", "to", "outcome" ("done" | "held" | "failed" | "error"),
//              "why", and for an expectation "expected", "window" ([from, to]) and, when it
//              failed, "nearest": [{"index", "differs" ([words]), "when"}]}]),
//  "sections" ([{"title", "line", "generations", "outcome" ("held" | "failed" | "not-played" |
//                "n/a")}]),
//  "preferences" ([{"seconds", "key", "value" (null when removed)}]: what set, write and unset
//                 stored, and when),
//  "clock" (the device clock's mode), "deviceSeconds" and "wallSeconds" (what the run took on
//  each clock)}
nlohmann::json runRecord(const RunInput &run);

// Seconds as a person writes them: "4.2 s", "2 min 05 s", "1 h 00 min 12 s".
std::string durationText(double seconds);
// What a run took, in words: "43.0 s of device time in 1.2 s", or, without a device clock,
// "12.1 s on the wall clock".
std::string runTimesText(const RunClock &clock);

// The record a run left in a file (bmsim run --json); null when it left none that can be read.
nlohmann::json readRunRecord(const std::string &path);

// For a failed expectation: the events most like the one it waited for, nearest its wait first
// (expect), or the events that came although they must not (expect-no); each with the fields that
// differ from the expected ones and whether it came before, during or after the wait. At most
// three for expect, five for expect-no.
nlohmann::json nearestEvents(const Command &expectation,
                             const std::vector<platform::TimelineEvent> &events, size_t from,
                             size_t to, double windowStart, double windowEnd);

} // namespace bm::sim
