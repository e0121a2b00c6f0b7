/*
 * Plays scenario files on simulated devices and turns each outcome into an exit status, a JSON
 * record, report pages and a trace. runCommand checks the outputs and reads every file first, then
 * plays a single file in this process or several in child processes, one for each. A child hands
 * its result back as a JSON record in a temporary folder, and the parent makes the pages from
 * those records once the children have ended. Input refused by the checks answers 2 with no device
 * started.
 */
#include "commands.h"

#include "children.h"
#include "generations.h"
#include "report.h"
#include "run_record.h"
#include "runner.h"
#include "simulated_device.h"

#include "bm/clock.h"
#include "bm/files.h"
#include "bm/process.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace bm::sim {

namespace {

// Node.js, which writes the trace with the page's own modules; empty when it is not installed.
std::string findNode() {
  const char *path = std::getenv("PATH");
  // An unset PATH falls back to the two usual folders. Order matters: "/opt/bin:/usr/bin" tries
  // node, then nodejs, in /opt/bin before it looks in /usr/bin.
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');)
    for (const char *name : {"node", "nodejs"})
      if (const std::string candidate = folder + "/" + name; access(candidate.c_str(), X_OK) == 0)
        return candidate;
  return {};
}

// The folders and files the options name can be made and written, and what writes them is there.
void checkOutputs(const RunOptions &options) {
  for (const std::string *folder : {&options.report, &options.failureReport})
    if (!folder->empty())
      checkedFolder(*folder);
  for (const std::string *file : {&options.trace, &options.json})
    if (!file->empty()) {
      // Made absolute first, because a bare name such as "run.json" has an empty parent path,
      // which access would refuse.
      const fs::path parent = fs::absolute(*file).parent_path();
      if (access(parent.c_str(), W_OK | X_OK) != 0 || fs::is_directory(*file))
        throw BadInput(*file + " cannot be written");
    }
  if (!options.trace.empty() && findNode().empty())
    throw BadInput("--trace needs Node.js (node), which is not installed");
}

// The run's trace: the record handed to the page's own trace module under Node.
void writeTrace(const json &record, const std::string &path) {
  const std::string folder = platform::makeTempFolder("bmsim-trace");
  const std::string recordPath = folder + "/run.json";
  // Bytes that are not valid UTF-8 become replacement characters; under the library's default
  // handling dump would throw and there would be no trace at all.
  platform::writeFileWhole(recordPath, record.dump(-1, ' ', false, json::error_handler_t::replace));
  const std::string log = folder + "/node.log";
  platform::ChildProcess node(platform::spawnProcess(
      {findNode(), std::string(BM_WEB_STAGE) + "/trace/trace.mjs", recordPath, path}, {}, "", log));
  const int status = node.wait(120);
  // Read before the folder is removed, since the error below quotes it.
  std::ifstream said(log);
  std::stringstream text;
  text << said.rdbuf();
  fs::remove_all(folder);
  if (status != 0)
    throw std::runtime_error("the trace could not be written: " + text.str());
}

// Writes the pages and files the options ask for from a run's record; answers the status, made
// 1 when one of them could not be written.
int writeOutputs(const json &record, const RunOptions &options, int status) {
  try {
    if (!options.json.empty())
      platform::writeFileWhole(options.json,
                               record.dump(-1, ' ', false, json::error_handler_t::replace));
    // The report folder takes every run and wins when both are given; the failure folder takes a
    // run only when its status is not 0. A run that held, with just the failure folder named, gets
    // no page.
    const std::string folder = !options.report.empty() ? options.report
                               : status != 0           ? options.failureReport
                                                       : "";
    if (!folder.empty()) {
      std::set<std::string> taken;
      const std::string page = folder + "/" + pageName(record.value("file", ""), taken);
      writeRunPage(page, record);
      std::printf("report: %s\n", page.c_str());
    }
    if (!options.trace.empty()) {
      writeTrace(record, options.trace);
      std::printf("trace: %s\n", options.trace.c_str());
    }
  } catch (const std::exception &error) {
    // The first failure ends the writing, so with a JSON file that cannot be written neither the
    // page nor the trace is tried.
    std::printf("bmsim: %s\n", error.what());
    return 1;
  }
  return status;
}

// Plays one file's text on a device in this process. What is parsed and played is the plan's text,
// made for options.ios, while the record is given both that and the text as written.
int runOne(const std::string &path, const std::string &text, const RunOptions &options) {
  const InstalledApps apps = stagedApps();
  const ScenarioPlan plan = planScenario(text, apps, options.ios);
  const std::vector<Command> commands = parseScenario(plan.text, apps);
  std::printf("%s%s\n", path.c_str(),
              options.ios.empty() ? "" : (" at iOS " + options.ios).c_str());
  int status = 0;
  json record;
  RunClock clock{bm::clock::modeName(bm::clock::mode())};
  // The clocks count from the device clock's start, the one that plays this run; without one,
  // from their first reading: this.
  bm::clock::wallSeconds();
  {
    Runner runner(Narration::Events, options.keep);
    status = runner.play(commands, options.keepGoing);
    // Both clocks are read straight after the play, so that making the record does not count
    // towards the run's times.
    clock.deviceSeconds = bm::clock::deviceSeconds();
    clock.wallSeconds = bm::clock::wallSeconds();
    // Made inside the block because it reads from the runner, which ends with it; the pages and
    // the trace are written with the device already gone.
    record = runRecord(
        {path, text, plan, commands, runner, status, std::chrono::steady_clock::now(), clock});
  } // the device ends here
  // The printed verdict uses this status too, so a run that held but whose report could not be
  // written is shown as FAILED.
  status = writeOutputs(record, options, status);
  std::printf("%s: %s (%s)\n", path.c_str(),
              interrupted() ? "interrupted"
              : status == 0 ? "every expectation held"
                            : "FAILED",
              runTimesText(clock).c_str());
  return status;
}

// Several files: each in a child of its own, one device each, one after another; the pages and
// the index come from the records they leave.
int runSeveral(const RunOptions &options) {
  const std::string folder = platform::makeTempFolder("bmsim-runs");
  const size_t count = options.files.size();
  std::vector<ChildRun> runs;
  for (size_t i = 0; i < count; ++i) {
    ChildRun run;
    if (options.keep)
      run.arguments.push_back("--keep");
    run.arguments.push_back("run");
    if (!options.ios.empty())
      run.arguments.insert(run.arguments.end(), {"--ios", options.ios});
    if (options.keepGoing)
      run.arguments.push_back("--keep-going");
    // Records are named by position (0.json, 1.json), so two files of the same name in different
    // folders do not overwrite each other. The report folders are not passed on: the parent writes
    // those pages.
    run.arguments.insert(run.arguments.end(),
                         {"--json", folder + "/" + std::to_string(i) + ".json", options.files[i]});
    runs.push_back(std::move(run));
  }
  size_t done = 0, failed = 0, stopped = 0;
  ChildProgress progress;
  progress.started = [&](size_t i) {
    std::fprintf(stderr, "bmsim run: file %zu of %zu: %s\n", i + 1, count,
                 options.files[i].c_str());
  };
  progress.ended = [&](size_t i, int status, double seconds) {
    // A child counts as cut short when it says so, or when it ended badly while this process was
    // being interrupted. One that still ended with 0 counts as held, and a cut one is not added to
    // the failures.
    const bool cut = status == kInterrupted || (status != 0 && interrupted());
    failed += status != 0 && !cut;
    stopped += cut;
    std::fprintf(stderr, "bmsim run: %s %s in %.0f s; %zu of %zu done, %zu failed\n",
                 options.files[i].c_str(),
                 cut           ? "interrupted"
                 : status == 0 ? "held"
                               : "FAILED",
                 seconds, ++done, count, failed);
  };
  // Sends out what is buffered here before a child can print to the same output, which keeps the
  // lines in order.
  std::fflush(stdout);
  const std::vector<int> statuses = runChildren(runs, 1, progress);

  int worst = 0;
  json entries = json::array();
  std::set<std::string> taken;
  for (size_t i = 0; i < count; ++i) {
    // A negative status becomes 1; left as it is, the max below would pass over it and a failed
    // run could answer 0. The highest status is the answer: 0, 1 and 70 give 70.
    const int status = statuses[i] < 0 ? 1 : statuses[i];
    worst = std::max(worst, status);
    const json record = readRunRecord(folder + "/" + std::to_string(i) + ".json");
    // Named for every file, with or without a page, so a file's page name does not depend on which
    // others failed.
    const std::string page = pageName(options.files[i], taken);
    entries.push_back({{"page", page}, {"file", options.files[i]}, {"run", record}});
    const std::string pages = !options.report.empty() ? options.report
                              : status != 0           ? options.failureReport
                                                      : "";
    // A child that left no record gets no page, but its entry is already in the list for the
    // index.
    if (pages.empty() || record.is_null())
      continue;
    try {
      writeRunPage(pages + "/" + page, record);
      std::printf("report: %s/%s\n", pages.c_str(), page.c_str());
    } catch (const std::exception &error) {
      std::printf("bmsim: %s\n", error.what());
      worst = std::max(worst, 1);
    }
  }
  // The index belongs to the full report alone, and is left out after an interruption, when some
  // files may not have been played.
  if (!options.report.empty() && !interrupted()) {
    try {
      writeIndexPage(options.report + "/index.html", entries);
      std::printf("report: %s/index.html\n", options.report.c_str());
    } catch (const std::exception &error) {
      std::printf("bmsim: %s\n", error.what());
      worst = std::max(worst, 1);
    }
  }
  fs::remove_all(folder);
  // With 5 files, 3 of them ended and 1 of those cut short, this says 2 of 5 played whole.
  if (interrupted())
    std::printf("bmsim run: interrupted: %zu of %zu files played whole, %zu failed; every device "
                "has ended\n",
                done - stopped, count, failed);
  else
    std::printf("bmsim run: %zu files, %zu held, %zu FAILED\n", count, count - failed, failed);
  return worst;
}

} // namespace

// An empty file is read as empty text: copying nothing marks the text stream as failed, not the
// file's. Folders are tested for by name because opening one can succeed.
std::string readScenarioFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  if (!in || fs::is_directory(path))
    throw BadInput(path + ": cannot be read");
  return text.str();
}

// The parsed commands are dropped; parsing here serves to bring out the scenario's errors early,
// as BadInput that names the file and the release.
ScenarioPlan checkedScenario(const std::string &path, const std::string &text,
                             const InstalledApps &apps, const std::string &ios) {
  try {
    ScenarioPlan plan = planScenario(text, apps, ios);
    parseScenario(plan.text, apps);
    return plan;
  } catch (const ScenarioError &error) {
    throw BadInput(path + (ios.empty() ? "" : " at iOS " + ios) + ": " + error.what());
  }
}

// Turns a folder's failure into BadInput, the one error runCommand answers with 2.
void checkedFolder(const std::string &folder) {
  try {
    prepareFolder(folder);
  } catch (const std::runtime_error &error) {
    throw BadInput(error.what());
  }
}

// A shard that got no files is a success, not bad input. The index counts from 0, so index 2 of 4
// is printed as 3/4.
int runCommand(const RunOptions &options) {
  if (options.files.empty()) {
    std::printf("bmsim run: shard %zu/%zu has none of the files\n", options.shard.index + 1,
                options.shard.count);
    return 0;
  }
  std::vector<std::string> texts;
  try {
    checkOutputs(options);
    // Every file is read and checked before anything boots.
    const InstalledApps apps = stagedApps();
    for (const std::string &file : options.files) {
      texts.push_back(readScenarioFile(file));
      checkedScenario(file, texts.back(), apps, options.ios);
    }
  } catch (const BadInput &error) {
    std::fprintf(stderr, "bmsim: %s\n", error.what());
    return 2;
  }
  // A single file is played from the text already checked, even if the file has changed since;
  // with several, each child reads its file again.
  if (options.files.size() == 1)
    return runOne(options.files[0], texts[0], options);
  return runSeveral(options);
}

} // namespace bm::sim
