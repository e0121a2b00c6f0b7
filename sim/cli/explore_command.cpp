/*
 * Plays one scenario file against the model, runs an exploration, or joins reports of earlier
 * runs, and turns the result into an exit status. The explore command hands a file to check to
 * checkFile and stops there; otherwise it makes the output folder, runs the exploration and passes
 * the report to sayReport, which the merge command shares. Status 2 stands for input or output
 * that failed, 1 for a broken promise, a play that failed or an interruption.
 */
#include "commands.h"

#include "exploration.h"
#include "explore_play.h"
#include "explore_report.h"
#include "failure_memory.h"
#include "simulated_device.h"

#include "bm/files.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace bm::sim {

namespace {

// Plays a scenario file once, as a walk, and says what of the model it breaks: 0 nothing, 1
// something, 2 a file that cannot be read or played.
int checkFile(const std::string &path, const InstalledApps &apps, bool keep) {
  std::string text;
  try {
    text = readScenarioFile(path);
    // The parsed scenario is dropped here: this pass sorts a bad file into status 2 before a
    // device boots, and playWalk parses the text again.
    parseScenario(text, apps);
  } catch (const BadInput &error) {
    std::fprintf(stderr, "bmsim: %s\n", error.what());
    return 2;
  } catch (const ScenarioError &error) {
    std::fprintf(stderr, "bmsim: %s: %s\n", path.c_str(), error.what());
    return 2;
  }
  const std::string folder = platform::makeTempFolder("bmsim-explore");
  int status = 0;
  try {
    const Outcome outcome = playWalk(text, apps, folder, keep);
    for (const explore::Violation &violation : outcome.found)
      std::printf("%s: %s\n", violation.property.c_str(), violation.what.c_str());
    std::printf("%s: %s\n", path.c_str(),
                outcome.found.empty() ? "every promise kept" : "a promise broken");
    status = outcome.found.empty() ? 0 : 1;
  } catch (const std::exception &error) {
    // The text has already parsed, so a throw from the play counts as 1, not 2. main relies on
    // that: after an interruption it answers kInterrupted for a status other than 2.
    std::printf("%s: %s\n", path.c_str(), error.what());
    status = 1;
  }
  std::error_code ignored;
  // The error_code form does not throw when the removal fails, so the status found above still
  // gets out.
  std::filesystem::remove_all(folder, ignored);
  return status;
}

// The report said at the end of a run or a merge, and written as JSON when asked: 0, or 2 when
// it cannot be written.
int sayReport(const explore::ExploreReport &report, const std::string &json) {
  std::printf("\n%s\n%s", report.tallyText().c_str(), report.coverageText().c_str());
  if (json.empty())
    return 0;
  try {
    platform::writeFileWhole(json, report.toJson().dump(2) + "\n");
  } catch (const std::exception &error) {
    std::fprintf(stderr, "bmsim: cannot write %s: %s\n", json.c_str(), error.what());
    return 2;
  }
  return 0;
}

} // namespace

int exploreCommand(const ExploreOptions &options) {
  try {
    if (!options.check.empty())
      return checkFile(options.check, stagedApps(), options.keep);
    std::filesystem::create_directories(options.out);
  } catch (const BadInput &error) {
    std::fprintf(stderr, "bmsim: %s\n", error.what());
    return 2;
  } catch (const std::filesystem::filesystem_error &error) {
    std::fprintf(stderr, "bmsim: cannot make %s: %s\n", options.out.c_str(), error.what());
    return 2;
  }
  explore::ExploreReport report;
  try {
    report = runExploration(options, stagedApps());
  } catch (const explore::MemoryError &error) {
    std::fprintf(stderr, "bmsim: %s\n", error.what());
    return 2;
  }
  // A report that cannot be written outranks what it says: three violations and a failed JSON file
  // answer 2, not 1.
  if (const int status = sayReport(report, options.json))
    return status;
  return interrupted() || report.violations ? 1 : 0;
}

int mergeCommand(const MergeOptions &options) {
  explore::ExploreReport merged;
  for (size_t i = 0; i < options.files.size(); ++i) {
    const std::string &path = options.files[i];
    try {
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      // A failed copy marks text, not in, so testing in catches a file that did not open, while a
      // directory, which Linux lets a stream open, needs its own test. An empty file passes here
      // and is refused by the JSON parser.
      if (!in || std::filesystem::is_directory(path))
        throw explore::ReportError("cannot be read");
      const auto shard = explore::ExploreReport::fromJson(nlohmann::json::parse(text.str()));
      if (i == 0)
        merged = shard, merged.shard.clear();
      else
        merged.add(shard);
    } catch (const nlohmann::json::exception &error) {
      std::fprintf(stderr, "bmsim: %s: not JSON: %s\n", path.c_str(), error.what());
      return 2;
    } catch (const explore::ReportError &error) {
      std::fprintf(stderr, "bmsim: %s: not a report of bmsim explore: %s\n", path.c_str(),
                   error.what());
      return 2;
    }
  }
  std::printf("bmsim merge: %zu report(s) of seed %llu, %zu walks\n", options.files.size(),
              static_cast<unsigned long long>(merged.seed), merged.walks.size());
  // Violations in the joined report leave the status at 0.
  return sayReport(merged, options.json);
}

} // namespace bm::sim
