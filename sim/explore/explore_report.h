// What a run of bmsim explore played and reached, tallied once: each walk played, what the
// promises judged, the files written and the flakes. Said as text at the end of a run, written as
// JSON for the report page and for `bmsim merge`, which joins the shards of one run's seeds (each
// played on a machine of its own) back into the run's report.
#pragma once

#include "explore_model.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace bm::sim::explore {

// A report that cannot be read or joined: why.
struct ReportError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct WalkPlayed {
  size_t walk = 0; // its number in the run, from 0: its seed is the run's plus this
  uint64_t seed = 0;
  std::string ios;
  size_t steps = 0;
  double seconds = 0; // of the wall clock
  bool broke = false; // it broke a promise, and did again when played once more
  bool played = true; // false: it could not be played
};

// One value of a condition and the cases it was met in; a condition and its values; a promise
// with the cases it judged: the rows of the coverage table, for the run's generations only.
struct ValueReached {
  std::string value;
  int cases = 0;
};
struct ConditionReached {
  std::string condition;
  std::vector<ValueReached> values;
};
struct PromiseReached {
  std::string promise;
  int judged = 0;
  std::vector<ConditionReached> conditions;
};

struct ExploreReport {
  uint64_t seed = 0;
  size_t jobs = 0;
  std::vector<std::string> generations; // oldest first
  std::string shard;                    // "K/N", or empty for a whole run
  double seconds = 0;                   // the run's wall time, shrinking included
  std::vector<WalkPlayed> walks;        // in the order they ended
  Coverage coverage;
  std::vector<std::string> written; // the scenario files written
  std::vector<std::string> flaky;   // violations that did not come back: seed and what broke
  int violations = 0;               // walks that broke a promise again, or could not be played

  // The coverage table, each value of each condition of each promise of the run's generations.
  std::vector<PromiseReached> reached() const;
  // Walks and steps by generation, with the run's figures.
  std::string tallyText() const;
  // The coverage table in words; "never" where a value was not met.
  std::string coverageText() const;
  nlohmann::json toJson() const;
  // Throws ReportError for what is not such a report.
  static ExploreReport fromJson(const nlohmann::json &json);
  // Joins a shard of the same run (same seed and generations, walks of its own); throws
  // ReportError when it is not.
  void add(const ExploreReport &shard);
};

} // namespace bm::sim::explore
