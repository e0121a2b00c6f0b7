#include "commands.h"

#include "children.h"
#include "event_json.h"
#include "explore_model.h"
#include "explore_walk.h"
#include "generations.h"
#include "promises.h"
#include "run_record.h"
#include "scenario.h"
#include "simulated_device.h"

#include "bm/device_folder.h"
#include "bm/files.h"
#include "bm/process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace bm::sim {

using namespace explore;

namespace {

using Clock = std::chrono::steady_clock;

// The processes still running with the device folder root as theirs.
std::vector<pid_t> processesOf(const std::string &root) {
  const std::string entry = platform::deviceRootEntry(root);
  std::vector<pid_t> found;
  for (const platform::ProcessInfo &process : platform::listProcesses())
    if (platform::environmentHas(process.pid, entry))
      found.push_back(process.pid);
  return found;
}

// A walk played: what the model saw, and what it found.
struct Outcome {
  History history;
  std::vector<Violation> found;
  Coverage coverage;
  bool expectationFailed = false; // a line of the text that expects failed
};

// What the walks print, from whichever thread plays them: a line at a time.
std::mutex printing;

// Plays a walk as bmsim run plays a file, in a child bmsim with a device of its own, and reads
// what happened from the record it leaves. Throws when the child left no record (its device did
// not boot, or it was interrupted).
Outcome play(const std::string &text, const InstalledApps &apps, const std::string &folder,
             bool keep) {
  const std::vector<Command> commands = parseScenario(text, apps);
  const std::string file = folder + "/walk.scn", record = folder + "/walk.json";
  platform::writeFileWhole(file, text);
  std::filesystem::remove(record);
  std::vector<std::string> arguments{"run", "--json", record, file};
  if (keep)
    arguments.insert(arguments.begin(), "--keep");
  runChildren({{arguments, folder + "/walk.log"}}, 1);
  if (interrupted())
    throw std::runtime_error("interrupted");
  const nlohmann::json run = readRunRecord(record);
  if (run.is_null())
    throw std::runtime_error("the run left no record (see " + folder + "/walk.log)");
  std::map<int, const Command *> byLine;
  for (const Command &command : commands)
    byLine[command.line] = &command;

  Outcome outcome;
  History &history = outcome.history;
  history.device = commands.front().device;
  for (const auto &line : run["played"]) {
    const Command *command = byLine[line["line"].get<int>()];
    if (!command || command->verb == Verb::Device) {
      if (line["outcome"] == "error")
        throw std::runtime_error("the device did not boot: " + line["why"].get<std::string>());
      continue;
    }
    if (line["outcome"] == "failed")
      outcome.expectationFailed = true;
    if (line["outcome"] == "error") {
      history.deviceErrorStep = int(history.steps.size());
      history.deviceError = line["why"].get<std::string>();
    }
    history.steps.push_back({*command, line["from"].get<double>(), line["to"].get<double>()});
  }
  for (const auto &event : run["events"])
    history.events.push_back(eventFromJson(event));
  history.end = run["end"].get<double>();
  Judgement judgement = judge(history);
  outcome.found = std::move(judgement.violations);
  outcome.coverage = std::move(judgement.coverage);

  // Nothing of the device runs once it has ended: its processes end with it, at once.
  const std::string root = run["root"].get<std::string>();
  std::vector<pid_t> left = root.empty() || keep ? std::vector<pid_t>() : processesOf(root);
  for (int tries = 0; !left.empty() && tries < 20; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = processesOf(root);
  }
  if (!left.empty()) {
    for (pid_t pid : left)
      ::kill(pid, SIGKILL);
    outcome.found.push_back(
        {.property = "nothingLeftRunning",
         .what = std::to_string(left.size()) + " process(es) of the device ran on after it ended",
         .step = history.steps.empty() ? 0 : history.steps.size() - 1,
         .at = history.end});
  }
  return outcome;
}

const Violation *findProperty(const Outcome &outcome, const std::string &property) {
  for (const Violation &violation : outcome.found)
    if (violation.property == property)
      return &violation;
  return nullptr;
}

// A walk as commands to shrink: its device line, its actions and the expectation that fails.
struct Candidate {
  Command device;
  std::vector<Command> lines;
  std::string expectation;
  std::string text() const {
    std::string text = toLine(device) + "\n";
    for (const Command &line : lines)
      text += toLine(line) + "\n";
    return expectation.empty() ? text : text + expectation + "\n";
  }
};

// A line of a walk, which the walk wrote: read, not checked again.
Command readWalkLine(const std::string &line) {
  std::optional<Command> command = readLine(line, 0);
  if (!command)
    throw std::logic_error("an empty line in a walk");
  return *command;
}

// The candidate cut after the line where a violation showed, with the line shortened when the
// model asks, and the violation's expectation after it.
Candidate cutAt(Candidate candidate, const Violation &violation) {
  candidate.lines.resize(std::min(candidate.lines.size(), violation.step + 1));
  if (!violation.shortenedStep.empty() && violation.step < candidate.lines.size())
    candidate.lines[violation.step] = readWalkLine(violation.shortenedStep);
  candidate.expectation = violation.expectation;
  return candidate;
}

std::vector<Command> commandsOf(const std::string &text) {
  std::vector<Command> commands;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty())
      commands.push_back(readWalkLine(line));
  return commands;
}

double secondsOf(const Command &wait) { return std::stod(wait.arguments.at(0)); }

// Shrinks a failing walk: halves every wait, drops every line of one verb, runs of lines, then
// single lines, then shortens waits one by one, keeping each change while a play of it still breaks
// the same promise, and cutting it after the line where that play showed it. A fault that showed in
// both of two first plays is taken as steady and each candidate is played once; otherwise up to
// twice, since the device is real and timing varies. Candidates that do not depend on each other
// (the verbs to drop, the runs to drop, a wait's shorter values) are played `jobs` at a time, each
// in a device of its own, and the first of them in order that still fails is kept. Bounded in
// time; what is written is the newest candidate whose file fails in two of three plays
// (steadiest).
class Shrinker {
public:
  Shrinker(const InstalledApps &apps, const std::string &folder, bool keep, std::string property,
           double minutes, size_t jobs)
      : apps_(apps), folder_(folder), keep_(keep), property_(std::move(property)),
        deadline_(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(minutes * 60))),
        jobs_(std::max<size_t>(1, jobs)) {}

  Candidate shrink(Candidate candidate) {
    kept_ = {candidate};
    tries_ = failing(candidate, 1, folder_) && failing(candidate, 1, folder_) ? 1 : 2;
    // Every wait halved at once, while it still fails: waits are most of a play's time, and each
    // later play is the shorter for it.
    for (bool shorter = true; shorter && budgetLeft();) {
      Candidate halved = candidate;
      shorter = false;
      for (Command &line : halved.lines)
        if (line.verb == Verb::Wait) {
          const double value = std::round(secondsOf(line) * 50) / 100;
          shorter = shorter || value >= 0.05;
          line.arguments = {secondsText(value >= 0.05 ? value : 0)};
        }
      if (!shorter)
        break;
      if (auto shown = firstStillFailing({halved}))
        candidate = accept(shown->second);
      else
        shorter = false;
    }
    // Every line of one verb at once (all the copies, all the kills, …): a few plays that often
    // take many lines that have nothing to do with the fault.
    std::set<Verb> present;
    for (const Command &line : candidate.lines)
      present.insert(line.verb);
    std::vector<Verb> verbs(present.begin(), present.end());
    for (size_t next = 0; next < verbs.size() && budgetLeft();) {
      std::vector<Candidate> batch;
      std::vector<size_t> tried;
      for (size_t i = next; i < verbs.size() && batch.size() < jobs_; ++i) {
        Candidate without = candidate;
        std::erase_if(without.lines, [&](const Command &line) { return line.verb == verbs[i]; });
        if (without.lines.size() == candidate.lines.size() || without.lines.empty())
          continue;
        batch.push_back(std::move(without));
        tried.push_back(i);
      }
      if (batch.empty())
        break;
      if (auto shown = firstStillFailing(batch)) {
        candidate = accept(shown->second);
        next = tried[shown->first] + 1;
      } else {
        next = tried.back() + 1;
      }
    }
    for (size_t chunk = std::max<size_t>(1, candidate.lines.size() / 2); chunk >= 1; chunk /= 2) {
      for (size_t start = 0; start < candidate.lines.size() && budgetLeft();) {
        std::vector<Candidate> batch;
        std::vector<size_t> starts;
        for (size_t at = start; at < candidate.lines.size() && batch.size() < jobs_; at += chunk) {
          Candidate smaller = candidate;
          smaller.lines.erase(smaller.lines.begin() + long(at),
                              smaller.lines.begin() +
                                  long(std::min(candidate.lines.size(), at + chunk)));
          batch.push_back(std::move(smaller));
          starts.push_back(at);
        }
        if (auto shown = firstStillFailing(batch)) {
          candidate = accept(shown->second);
          start = starts[shown->first];
        } else {
          start = starts.back() + chunk;
        }
      }
      if (chunk == 1)
        break;
    }
    for (size_t i = 0; i < candidate.lines.size() && budgetLeft(); ++i) {
      if (candidate.lines[i].verb != Verb::Wait)
        continue;
      std::vector<Candidate> batch;
      for (double value = secondsOf(candidate.lines[i]) / 2; value >= 0.05; value /= 2) {
        Candidate shorter = candidate;
        shorter.lines[i].arguments = {secondsText(std::round(value * 100) / 100)};
        batch.push_back(std::move(shorter));
      }
      // The longest of the shorter values that still fails; a batch at a time.
      for (size_t from = 0; from < batch.size() && budgetLeft(); from += jobs_) {
        const std::vector<Candidate> some(
            batch.begin() + long(from), batch.begin() + long(std::min(batch.size(), from + jobs_)));
        if (auto shown = firstStillFailing(some)) {
          candidate = accept(shown->second);
          break;
        }
      }
    }
    return candidate;
  }

  // Of the last few candidates kept, newest first, the first cut whose own file (its lines and
  // the expectation of the play that showed the fault) fails in at least two of three plays: a
  // shorter one that failed once may have won a race by chance, and a fault that shows in more
  // than one way gives each play an expectation of its own. The newest when none does.
  Candidate steadiest() {
    constexpr size_t kLooked = 5;
    constexpr int kCuts = 2; // cuts tried for each candidate, from plays that broke the property
    for (size_t back = 0; back < std::min(kLooked, kept_.size()) && !interrupted(); ++back) {
      const Candidate &candidate = kept_[kept_.size() - 1 - back];
      for (int cuts = 0; cuts < kCuts && !interrupted(); ++cuts) {
        const std::optional<Candidate> cut = shownBy(candidate, 2, folder_);
        if (!cut)
          break;
        int failed = 0, passed = 0;
        while (failed < 2 && passed < 2 && !interrupted()) {
          ++plays_;
          bool failing = false;
          try {
            failing = play(cut->text(), apps_, folder_, keep_).expectationFailed;
          } catch (const std::exception &) {
            if (interrupted())
              throw;
          }
          failing ? ++failed : ++passed;
        }
        if (failed >= 2)
          return *cut;
      }
    }
    return kept_.back();
  }
  int plays() const { return plays_; }

private:
  // A candidate that still fails, kept as the next to shrink.
  const Candidate &accept(Candidate candidate) {
    kept_.push_back(std::move(candidate));
    return kept_.back();
  }
  std::optional<Candidate> shownBy(const Candidate &candidate, int tries,
                                   const std::string &folder) {
    const std::optional<Outcome> outcome = failing(candidate, tries, folder);
    if (!outcome)
      return std::nullopt;
    return cutAt(candidate, *findProperty(*outcome, property_));
  }

  // Plays a candidate up to tries times in folder; the first play that breaks the property.
  std::optional<Outcome> failing(const Candidate &candidate, int tries, const std::string &folder) {
    for (int i = 0; i < tries; ++i) {
      ++plays_;
      try {
        Outcome outcome = play(candidate.text(), apps_, folder, keep_);
        if (findProperty(outcome, property_))
          return outcome;
      } catch (const std::exception &) {
        if (interrupted())
          throw;
        // A device that did not boot shows nothing either way.
      }
    }
    return std::nullopt;
  }

  // Of candidates that do not depend on each other, the first in order that still fails, played
  // side by side (one alone when there is one, or one job).
  std::optional<std::pair<size_t, Candidate>>
  firstStillFailing(const std::vector<Candidate> &batch) {
    if (batch.empty() || !budgetLeft())
      return std::nullopt;
    {
      std::lock_guard guard(printing);
      std::printf("\r  shrinking: %zu lines, %d plays   ", batch.front().lines.size(),
                  plays_.load());
      std::fflush(stdout);
    }
    if (batch.size() == 1 || jobs_ == 1) {
      for (size_t i = 0; i < batch.size(); ++i)
        if (auto shown = shownBy(batch[i], tries_, folder_))
          return std::make_pair(i, *shown);
      return std::nullopt;
    }
    std::vector<std::optional<Candidate>> shown(batch.size());
    std::vector<std::exception_ptr> failed(batch.size());
    std::vector<std::thread> plays;
    for (size_t i = 0; i < batch.size(); ++i)
      plays.emplace_back([&, i] {
        try {
          const std::string folder = folder_ + "/side-" + std::to_string(i);
          std::filesystem::create_directories(folder);
          shown[i] = shownBy(batch[i], tries_, folder);
        } catch (...) {
          failed[i] = std::current_exception();
        }
      });
    for (std::thread &each : plays)
      each.join();
    for (const std::exception_ptr &error : failed)
      if (error)
        std::rethrow_exception(error);
    for (size_t i = 0; i < batch.size(); ++i)
      if (shown[i])
        return std::make_pair(i, *shown[i]);
    return std::nullopt;
  }
  bool budgetLeft() const { return Clock::now() < deadline_ && !interrupted(); }

  const InstalledApps &apps_;
  const std::string folder_;
  bool keep_;
  std::string property_;
  Clock::time_point deadline_;
  size_t jobs_;
  int tries_ = 2;
  std::atomic<int> plays_ = 0;  // counted by the side-by-side plays too
  std::vector<Candidate> kept_; // every candidate kept, the walk cut first
};

// The release a walk's device line names.
std::string generationOf(const std::string &walk) {
  return parseLine(walk.substr(0, walk.find('\n')), 1, {}, {})->device.ios;
}

// Plays a scenario file once, as a walk, and says what of the model it breaks: 0 nothing, 1
// something, 2 a file that cannot be read or played.
int checkFile(const std::string &path, const InstalledApps &apps, bool keep) {
  std::string text;
  try {
    text = readScenarioFile(path);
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
    const Outcome outcome = play(text, apps, folder, keep);
    for (const Violation &violation : outcome.found)
      std::printf("%s: %s\n", violation.property.c_str(), violation.what.c_str());
    std::printf("%s: %s\n", path.c_str(),
                outcome.found.empty() ? "every promise kept" : "a promise broken");
    status = outcome.found.empty() ? 0 : 1;
  } catch (const std::exception &error) {
    std::printf("%s: %s\n", path.c_str(), error.what());
    status = 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return status;
}

// Whether a condition's value exists at any of the generations.
bool fitsAny(bool (*fits)(double), const std::vector<std::string> &generations) {
  return !fits || std::any_of(generations.begin(), generations.end(),
                              [&](const std::string &ios) { return fits(coreFoundationOf(ios)); });
}

// A run of walks, `jobs` played side by side, each in a device of its own: each walk played, a
// violation's walk shrunk and written (once a promise), the walks tallied by generation and what
// they reached counted. The tallies belong to whichever thread holds lock_.
class Exploration {
public:
  Exploration(const ExploreOptions &options, InstalledApps apps)
      : options_(options), apps_(std::move(apps)),
        folder_(platform::makeTempFolder("bmsim-explore")) {}
  ~Exploration() {
    if (options_.keep) {
      std::printf("the last walks played are kept in %s/job-N (walk.scn, walk.log, walk.json)\n",
                  folder_.c_str());
    } else {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }

  // Plays walks until the count or the time is up, or three in a row could not be played.
  void run() {
    std::printf("bmsim explore: seed %llu, %s, %zu steps a walk, iOS %s, %zu at a time\n",
                static_cast<unsigned long long>(options_.seed),
                options_.walks ? (std::to_string(options_.walks) + " walks").c_str()
                               : (secondsText(options_.minutes) + " minutes").c_str(),
                options_.steps,
                (options_.generations.front() + "-" + options_.generations.back()).c_str(), jobs());
    std::fflush(stdout);
    std::vector<std::thread> workers;
    for (size_t job = 0; job < jobs(); ++job)
      workers.emplace_back([this, job] { work(job); });
    for (std::thread &worker : workers)
      worker.join();
  }

  // The walks and steps by generation, the files written and how to replay them.
  void printTally() const {
    const double elapsed = std::chrono::duration<double>(Clock::now() - began_).count();
    std::printf("\n%-8s %6s %6s %9s %10s\n", "iOS", "walks", "steps", "seconds", "violations");
    Tally total;
    for (const auto &[ios, counts] : tally_) {
      std::printf("%-8s %6d %6zu %9.0f %10d\n", ios.c_str(), counts.walks, counts.steps,
                  counts.seconds, counts.violations);
      total.walks += counts.walks;
      total.steps += counts.steps;
    }
    std::printf("%-8s %6d %6zu %9.0f %10d\n", "all", total.walks, total.steps, elapsed,
                failedWalks_);
    std::printf("%.1f walks a minute, %zu at a time\n",
                elapsed > 0 ? total.walks * 60 / elapsed : 0, jobs());
    for (const std::string &path : written_)
      std::printf("replay: bmsim run %s\n", path.c_str());
  }

  // What the walks reached: for each promise, how many cases it judged, and with each value of
  // each of its conditions (those of the run's generations); "never" where none.
  void printCoverage() const {
    std::printf("\nwhat the walks reached (cases judged, by the values of each promise's "
                "conditions):\n");
    int never = 0;
    for (const Promise &promise : promises()) {
      if (!fitsAny(promise.fits, options_.generations))
        continue;
      const auto judged = coverage_.judged.find(promise.name);
      std::printf("%-40s %d case(s)\n", promise.name,
                  judged == coverage_.judged.end() ? 0 : judged->second);
      for (const Condition &condition : promise.conditions) {
        std::string line;
        for (const ConditionValue &value : condition.values) {
          if (!fitsAny(value.fits, options_.generations))
            continue;
          const int cases = met(promise.name, condition.name, value.name);
          never += cases == 0;
          line += std::string(line.empty() ? "" : ", ") + value.name + " " +
                  (cases ? std::to_string(cases) : "never");
        }
        std::printf("  %-38s %s\n", condition.name, line.c_str());
      }
    }
    if (never)
      std::printf("%d value(s) of the conditions never met\n", never);
    else
      std::printf("every value of every condition met\n");
  }

  // The same as JSON, with the run's figures, for the report page.
  void writeCoverage(const std::string &path) const {
    nlohmann::json figures;
    figures["seed"] = options_.seed;
    figures["jobs"] = jobs();
    figures["generations"] = options_.generations;
    figures["seconds"] = std::chrono::duration<double>(Clock::now() - began_).count();
    int walks = 0;
    size_t steps = 0;
    for (const auto &[ios, counts] : tally_) {
      walks += counts.walks;
      steps += counts.steps;
    }
    figures["walks"] = walks;
    figures["steps"] = steps;
    figures["violations"] = failedWalks_;
    figures["written"] = written_;
    nlohmann::json rows = nlohmann::json::array();
    for (const Promise &promise : promises()) {
      if (!fitsAny(promise.fits, options_.generations))
        continue;
      const auto judged = coverage_.judged.find(promise.name);
      nlohmann::json row{{"promise", promise.name},
                         {"judged", judged == coverage_.judged.end() ? 0 : judged->second},
                         {"conditions", nlohmann::json::array()}};
      for (const Condition &condition : promise.conditions) {
        nlohmann::json values = nlohmann::json::object();
        for (const ConditionValue &value : condition.values)
          if (fitsAny(value.fits, options_.generations))
            values[value.name] = met(promise.name, condition.name, value.name);
        row["conditions"].push_back({{"condition", condition.name}, {"values", values}});
      }
      rows.push_back(row);
    }
    figures["coverage"] = rows;
    platform::writeFileWhole(path, figures.dump(2) + "\n");
  }

  // Walks that broke a promise or could not be played.
  int failedWalks() const { return failedWalks_; }

private:
  struct Tally {
    int walks = 0, violations = 0;
    size_t steps = 0;
    double seconds = 0;
  };

  size_t jobs() const { return options_.jobs ? options_.jobs : coresToUse(); }

  int met(const std::string &promise, const std::string &condition,
          const std::string &value) const {
    const auto byPromise = coverage_.met.find(promise);
    if (byPromise == coverage_.met.end())
      return 0;
    const auto byCondition = byPromise->second.find(condition);
    if (byCondition == byPromise->second.end())
      return 0;
    const auto cases = byCondition->second.find(value);
    return cases == byCondition->second.end() ? 0 : cases->second;
  }

  // One job's walks, in a folder of its own, until the walks or the time are used up.
  void work(size_t job) {
    const std::string folder = folder_ + "/job-" + std::to_string(job);
    std::filesystem::create_directories(folder);
    const auto deadline = began_ + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(options_.minutes * 60));
    while (!interrupted()) {
      size_t walk = 0;
      {
        std::lock_guard guard(lock_);
        if (stopping_ || (options_.walks ? next_ >= options_.walks : Clock::now() >= deadline))
          return;
        walk = next_++;
      }
      const bool played = playWalk(walk, folder);
      std::lock_guard guard(lock_);
      if (played) {
        unplayed_ = 0;
      } else if (!interrupted() && ++unplayed_ == 3) {
        // bmsim itself cannot play (its program replaced, no room for a device folder): stop.
        std::lock_guard saying(printing);
        std::printf("bmsim explore: three walks in a row could not be played; stopping\n");
        stopping_ = true;
      }
    }
  }

  // Plays the walk of that number in folder; false when it could not be played.
  bool playWalk(size_t walk, const std::string &folder) {
    const uint64_t seed = options_.seed + walk;
    const std::string text = randomWalk(seed, {options_.steps, options_.generations});
    const std::string ios = generationOf(text);
    const auto walkBegan = Clock::now();
    Outcome outcome;
    try {
      outcome = play(text, apps_, folder, options_.keep);
    } catch (const std::exception &error) {
      if (interrupted())
        return false;
      std::lock_guard guard(lock_);
      std::lock_guard saying(printing);
      std::printf("walk %zu (seed %llu, iOS %s): could not be played: %s\n", walk + 1,
                  static_cast<unsigned long long>(seed), ios.c_str(), error.what());
      std::fflush(stdout);
      ++failedWalks_;
      return false;
    }
    const double took = std::chrono::duration<double>(Clock::now() - walkBegan).count();
    bool shrink = false;
    {
      std::lock_guard guard(lock_);
      Tally &counts = tally_[ios];
      ++counts.walks;
      counts.steps += outcome.history.steps.size();
      counts.seconds += took;
      coverage_.add(outcome.coverage);
      if (!outcome.found.empty()) {
        ++failedWalks_;
        ++counts.violations;
        shrink = shrunk_.insert(outcome.found.front().property).second;
      }
      const double elapsed = std::chrono::duration<double>(Clock::now() - began_).count();
      std::lock_guard saying(printing);
      std::printf("walk %zu (seed %llu, iOS %s): %zu steps in %.1f s; %.0f s in all, %d "
                  "violation(s)%s\n",
                  walk + 1, static_cast<unsigned long long>(seed), ios.c_str(),
                  outcome.history.steps.size(), took, elapsed, failedWalks_,
                  outcome.found.empty() ? "" : ":");
      for (const Violation &violation : outcome.found)
        std::printf("  %s: %s\n", violation.property.c_str(), violation.what.c_str());
      if (!outcome.found.empty() && !shrink)
        std::printf("  (%s is shrunk already in this run)\n",
                    outcome.found.front().property.c_str());
      std::fflush(stdout);
    }
    if (shrink)
      shrinkAndWrite(text, outcome.found.front(), seed, folder);
    return true;
  }

  // The walk up to the line the violation showed in, then the expectation that fails there,
  // shrunk and written to the --out folder.
  void shrinkAndWrite(const std::string &text, const Violation &first, uint64_t seed,
                      const std::string &folder) {
    const std::vector<Command> lines = commandsOf(text);
    Candidate candidate = cutAt({lines.front(), {lines.begin() + 1, lines.end()}, {}}, first);
    Shrinker shrinker(apps_, folder, options_.keep, first.property, options_.shrinkMinutes, jobs());
    try {
      shrinker.shrink(candidate);
      candidate = shrinker.steadiest();
    } catch (const std::exception &) {
      // Interrupted: the walk as shrunk so far is written all the same.
    }
    const std::string path = options_.out + "/explore-" + std::to_string(seed) + ".scn";
    const std::string file = "# bmsim explore, seed " + std::to_string(seed) + ": " +
                             first.property + "\n# " + first.what + "\n# Shrunk from " +
                             std::to_string(lines.size() - 1) + " lines in " +
                             std::to_string(shrinker.plays()) + " plays.\n" + candidate.text();
    platform::writeFileWhole(path, file);
    std::lock_guard guard(lock_);
    written_.push_back(path);
    std::lock_guard saying(printing);
    std::printf("\r  shrunk to %zu lines in %d plays: %s\n%s",
                candidate.lines.size() + (candidate.expectation.empty() ? 1 : 2), shrinker.plays(),
                path.c_str(), candidate.text().c_str());
    std::fflush(stdout);
  }

  const ExploreOptions &options_;
  const InstalledApps apps_;
  const std::string folder_; // each job's walks are played in job-N; kept with --keep
  const Clock::time_point began_ = Clock::now();
  std::mutex lock_;  // over everything below
  size_t next_ = 0;  // the next walk to play
  int unplayed_ = 0; // walks in a row that could not be played
  bool stopping_ = false;
  std::map<std::string, Tally> tally_; // by generation
  Coverage coverage_;
  std::set<std::string> shrunk_; // promises already shrunk in this run
  std::vector<std::string> written_;
  int failedWalks_ = 0;
};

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
  Exploration exploration(options, stagedApps());
  exploration.run();
  exploration.printTally();
  exploration.printCoverage();
  if (!options.json.empty()) {
    try {
      exploration.writeCoverage(options.json);
    } catch (const std::exception &error) {
      std::fprintf(stderr, "bmsim: cannot write %s: %s\n", options.json.c_str(), error.what());
      return 2;
    }
  }
  return interrupted() || exploration.failedWalks() ? 1 : 0;
}

} // namespace bm::sim
