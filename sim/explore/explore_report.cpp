/*
 * Turns the outcome of a run into text and JSON, reads that JSON back, and merges the reports of
 * shards into one. The coverage part is led by the table of promises rather than by the counts, so
 * what the walks did not reach shows up as zero. Both the text and the JSON take it from
 * reached(), which keeps them in agreement. A merged report comes from reading each shard with
 * fromJson() and joining them with add(); both throw ReportError on input that does not fit.
 */
#include "explore_report.h"

#include "generations.h"
#include "promises.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace bm::sim::explore {

namespace {

// Whether a condition's value exists at any of the generations.
bool fitsAny(bool (*fits)(double), const std::vector<std::string> &generations) {
  // No test means the value exists at every generation. With a test, one matching generation is
  // enough, and an empty list matches none.
  return !fits || std::any_of(generations.begin(), generations.end(),
                              [&](const std::string &ios) { return fits(coreFoundationOf(ios)); });
}

// The values go straight to snprintf, so each must match its format letter, and strings are passed
// as c_str().
std::string printed(const char *format, auto... values) {
  char line[256];
  std::snprintf(line, sizeof line, format, values...);
  return line;
}

// Reads one member of a report. A missing member and one of the wrong type both become a
// ReportError with the member's name, so callers have a single error to handle and no JSON
// exception from the conversion gets out.
template <typename T> T field(const nlohmann::json &json, const char *name) {
  if (!json.is_object() || !json.contains(name))
    throw ReportError(std::string("no \"") + name + "\"");
  try {
    return json.at(name).get<T>();
  } catch (const nlohmann::json::exception &) {
    throw ReportError(std::string("\"") + name + "\" is not what a report holds there");
  }
}

} // namespace

// Walks the table in order and looks each name up in the counts. A promise that was not judged
// still gets a row, with 0.
std::vector<PromiseReached> ExploreReport::reached() const {
  std::vector<PromiseReached> rows;
  for (const Promise &promise : promises()) {
    // What cannot happen at the run's generations is left out, here for promises and below for
    // values. A run on iOS 5 alone therefore does not list backboardd as unmet.
    if (!fitsAny(promise.fits, generations))
      continue;
    const auto judged = coverage.judged.find(promise.name);
    PromiseReached row{promise.name, judged == coverage.judged.end() ? 0 : judged->second, {}};
    const auto byPromise = coverage.met.find(promise.name);
    for (const Condition &condition : promise.conditions) {
      ConditionReached reachedCondition{condition.name, {}};
      for (const ConditionValue &value : condition.values) {
        if (!fitsAny(value.fits, generations))
          continue;
        int cases = 0;
        // Any of the three levels may be missing, as counts appear only once a case was judged;
        // each missing level leaves the value at 0. find() is used because [] would insert, which
        // a const map does not allow.
        if (byPromise != coverage.met.end()) {
          const auto byCondition = byPromise->second.find(condition.name);
          if (byCondition != byPromise->second.end()) {
            const auto found = byCondition->second.find(value.name);
            cases = found == byCondition->second.end() ? 0 : found->second;
          }
        }
        reachedCondition.values.push_back({value.name, cases});
      }
      row.conditions.push_back(std::move(reachedCondition));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// One line for each generation with a played walk, then a total, the speed, and the files and
// flaky walks.
std::string ExploreReport::tallyText() const {
  struct Tally {
    int walks = 0, broke = 0;
    size_t steps = 0;
    double seconds = 0;
  };
  std::map<std::string, Tally> byGeneration;
  Tally all;
  for (const WalkPlayed &walk : walks) {
    // A walk that was not played counts in no column; toJson() still lists it, with its flag.
    if (!walk.played)
      continue;
    Tally &counts = byGeneration[walk.ios];
    // Each walk goes into its generation's tally and the total in one pass. broke is a bool, so it
    // adds 0 or 1.
    for (Tally *each : {&counts, &all}) {
      ++each->walks;
      each->broke += walk.broke;
      each->steps += walk.steps;
      each->seconds += walk.seconds;
    }
  }
  std::string text =
      printed("%-8s %6s %6s %9s %10s\n", "iOS", "walks", "steps", "seconds", "violations");
  for (const auto &[ios, counts] : byGeneration)
    text += printed("%-8s %6d %6zu %9.0f %10d\n", ios.c_str(), counts.walks, counts.steps,
                    counts.seconds, counts.broke);
  // Seconds and violations here are the run's own, not column sums. Walks overlap when several
  // play at a time: two of 60 s side by side give 120 in the lines above but about 60 here.
  text += printed("%-8s %6d %6zu %9.0f %10d\n", "all", all.walks, all.steps, seconds, violations);
  // 30 walks in 120 s give 15.0 a minute. A run of 0 seconds prints 0 instead of dividing by it.
  text += printed("%.1f walks a minute, %zu at a time\n",
                  seconds > 0 ? all.walks * 60 / seconds : 0, jobs);
  for (const std::string &flake : flaky)
    text += "flaky (no file written): " + flake + "\n";
  for (const std::string &path : written)
    text += "replay: bmsim run " + path + "\n";
  return text;
}

std::string ExploreReport::coverageText() const {
  std::string text = "what the walks reached (cases judged, by the values of each promise's "
                     "conditions):\n";
  int never = 0;
  for (const PromiseReached &row : reached()) {
    text += printed("%-40s %d case(s)\n", row.promise.c_str(), row.judged);
    for (const ConditionReached &condition : row.conditions) {
      std::string line;
      for (const ValueReached &value : condition.values) {
        // Counts the unmet values over all promises for the closing line; the comparison adds 1
        // when there were no cases.
        never += value.cases == 0;
        // Joins the values of a condition into one list, such as "on 3, off never".
        line += (line.empty() ? "" : ", ") + value.value + " " +
                (value.cases ? std::to_string(value.cases) : "never");
      }
      text += printed("  %-38s %s\n", condition.condition.c_str(), line.c_str());
    }
  }
  text += never ? std::to_string(never) + " value(s) of the conditions never met\n"
                : "every value of every condition met\n";
  return text;
}

nlohmann::json ExploreReport::toJson() const {
  nlohmann::json json;
  json["seed"] = seed;
  json["jobs"] = jobs;
  json["generations"] = generations;
  json["shard"] = shard;
  json["seconds"] = seconds;
  size_t steps = 0, played = 0;
  nlohmann::json list = nlohmann::json::array();
  for (const WalkPlayed &walk : walks) {
    // The totals count played walks only, while the list gets every walk with its played flag.
    played += walk.played;
    steps += walk.played ? walk.steps : 0;
    list.push_back({{"walk", walk.walk},
                    {"seed", walk.seed},
                    {"ios", walk.ios},
                    {"steps", walk.steps},
                    {"seconds", walk.seconds},
                    {"broke", walk.broke},
                    {"played", walk.played}});
  }
  // "walks" is a number and "played" the list. fromJson() skips "walks" and "steps", which can be
  // worked out from the list, so a change to either does not affect reading.
  json["walks"] = played;
  json["steps"] = steps;
  json["played"] = list;
  json["violations"] = violations;
  json["written"] = written;
  json["flaky"] = flaky;
  nlohmann::json rows = nlohmann::json::array();
  // Written from reached(), so zeros are stored as well, and counts under names the table does not
  // have are dropped.
  for (const PromiseReached &row : reached()) {
    nlohmann::json conditions = nlohmann::json::array();
    for (const ConditionReached &condition : row.conditions) {
      nlohmann::json values = nlohmann::json::object();
      for (const ValueReached &value : condition.values)
        values[value.value] = value.cases;
      conditions.push_back({{"condition", condition.condition}, {"values", values}});
    }
    rows.push_back({{"promise", row.promise}, {"judged", row.judged}, {"conditions", conditions}});
  }
  json["coverage"] = rows;
  return json;
}

// Rebuilds a report from what toJson() wrote. Every member it asks for is required; the first that
// is missing or of the wrong type throws, and no half-read report gets out.
ExploreReport ExploreReport::fromJson(const nlohmann::json &json) {
  ExploreReport report;
  report.seed = field<uint64_t>(json, "seed");
  report.jobs = field<size_t>(json, "jobs");
  report.generations = field<std::vector<std::string>>(json, "generations");
  report.shard = field<std::string>(json, "shard");
  report.seconds = field<double>(json, "seconds");
  report.violations = field<int>(json, "violations");
  report.written = field<std::vector<std::string>>(json, "written");
  report.flaky = field<std::vector<std::string>>(json, "flaky");
  // Checked here because reached() later turns these names into version numbers through
  // coreFoundationOf().
  const std::vector<std::string> &known = knownGenerations();
  for (const std::string &ios : report.generations)
    if (std::find(known.begin(), known.end(), ios) == known.end())
      throw ReportError("\"" + ios + "\" is no generation");
  // The values are given by position, so their order must follow the members of WalkPlayed.
  // field() returns the list by value, and the loop keeps that copy alive until it ends.
  for (const nlohmann::json &walk : field<nlohmann::json>(json, "played"))
    report.walks.push_back({field<size_t>(walk, "walk"), field<uint64_t>(walk, "seed"),
                            field<std::string>(walk, "ios"), field<size_t>(walk, "steps"),
                            field<double>(walk, "seconds"), field<bool>(walk, "broke"),
                            field<bool>(walk, "played")});
  for (const nlohmann::json &row : field<nlohmann::json>(json, "coverage")) {
    const std::string promise = field<std::string>(row, "promise");
    // Assigned rather than added: if a promise had two rows, the later one would count. Stored
    // zeros become entries of 0, which reached() shows just as it shows missing ones.
    report.coverage.judged[promise] = field<int>(row, "judged");
    for (const nlohmann::json &condition : field<nlohmann::json>(row, "conditions")) {
      const std::string name = field<std::string>(condition, "condition");
      for (const auto &[value, cases] : field<std::map<std::string, int>>(condition, "values"))
        report.coverage.met[promise][name][value] = cases;
    }
  }
  return report;
}

// Joins another shard of the same run into this report. Both checks come before the first change,
// so a report that is refused leaves this one as it was.
void ExploreReport::add(const ExploreReport &other) {
  if (other.seed != seed || other.generations != generations)
    throw ReportError("the shards are of different runs: seed " + std::to_string(seed) + " and " +
                      std::to_string(other.seed) +
                      (other.generations != generations ? ", or other generations" : ""));
  // The walk numbers already held. A walk present on both sides would be counted twice in every
  // total, so it is refused; the message adds 1 because walks are numbered from 0 and shown from
  // 1.
  std::set<size_t> mine;
  for (const WalkPlayed &walk : walks)
    mine.insert(walk.walk);
  for (const WalkPlayed &walk : other.walks)
    if (mine.contains(walk.walk))
      throw ReportError("walk " + std::to_string(walk.walk + 1) + " (seed " +
                        std::to_string(walk.seed) + ") is in two of the shards");
  walks.insert(walks.end(), other.walks.begin(), other.walks.end());
  // Puts the walks back in the order of the run, as shards may interleave: 0, 2, 4 joined with 1,
  // 3 becomes 0 to 4.
  std::sort(walks.begin(), walks.end(),
            [](const WalkPlayed &a, const WalkPlayed &b) { return a.walk < b.walk; });
  coverage.add(other.coverage);
  written.insert(written.end(), other.written.begin(), other.written.end());
  flaky.insert(flaky.end(), other.flaky.begin(), other.flaky.end());
  violations += other.violations;
  // Jobs add up while seconds take the longest: shards of 4 jobs in 600 s and 4 in 540 s become 8
  // jobs in 600 s, so the walks a minute describe the whole run.
  jobs += other.jobs;
  // Shards play side by side, each on a machine of its own.
  seconds = std::max(seconds, other.seconds);
  // The sum is no longer one shard, so the label of the first must not stay on it.
  shard.clear();
}

} // namespace bm::sim::explore
