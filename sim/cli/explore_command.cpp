#include "commands.h"

#include "children.h"
#include "event_json.h"
#include "explore_model.h"
#include "explore_walk.h"
#include "generations.h"
#include "run_record.h"
#include "scenario.h"
#include "simulated_device.h"

#include "bm/device_folder.h"
#include "bm/files.h"
#include "bm/process.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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
};

// Plays a walk as bmsim run plays a file, in a child bmsim with a device of its own, and reads
// what happened from the record it leaves. Throws when the child left no record (its device did
// not boot, or it was interrupted).
Outcome play(const std::string &text, const InstalledApps &apps, const std::string &folder,
             bool keep) {
  const std::vector<Command> commands = parseScenario(text, apps);
  const std::string file = folder + "/walk.scn", record = folder + "/walk.json";
  platform::writeFileWhole(file, text);
  std::filesystem::remove(record);
  std::vector<std::string> arguments{"run", "--results", record, file};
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
    if (line["outcome"] == "error") {
      history.deviceErrorStep = int(history.steps.size());
      history.deviceError = line["why"].get<std::string>();
    }
    history.steps.push_back({*command, line["from"].get<double>(), line["to"].get<double>()});
  }
  for (const auto &event : run["events"])
    history.events.push_back(eventFromJson(event));
  history.end = run["end"].get<double>();
  outcome.found = violations(history);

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
// twice, since the device is real and timing varies. Bounded in time.
class Shrinker {
public:
  Shrinker(const InstalledApps &apps, const std::string &folder, bool keep, std::string property,
           double minutes)
      : apps_(apps), folder_(folder), keep_(keep), property_(std::move(property)),
        deadline_(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(minutes * 60))) {}

  Candidate shrink(Candidate candidate) {
    tries_ = failing(candidate, 1) && failing(candidate, 1) ? 1 : 2;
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
      if (auto shown = stillFails(halved))
        candidate = *shown;
      else
        shorter = false;
    }
    // Every line of one verb at once (all the copies, all the kills, …): a few plays that often
    // take many lines that have nothing to do with the fault.
    std::set<Verb> verbs;
    for (const Command &line : candidate.lines)
      verbs.insert(line.verb);
    for (const Verb verb : verbs) {
      Candidate without = candidate;
      std::erase_if(without.lines, [&](const Command &line) { return line.verb == verb; });
      if (without.lines.size() == candidate.lines.size() || !budgetLeft())
        continue;
      if (auto shown = stillFails(without))
        candidate = *shown;
    }
    for (size_t chunk = std::max<size_t>(1, candidate.lines.size() / 2); chunk >= 1; chunk /= 2) {
      for (size_t start = 0; start < candidate.lines.size() && budgetLeft();) {
        Candidate smaller = candidate;
        smaller.lines.erase(smaller.lines.begin() + long(start),
                            smaller.lines.begin() +
                                long(std::min(candidate.lines.size(), start + chunk)));
        if (auto shown = stillFails(smaller))
          candidate = *shown;
        else
          start += chunk;
      }
      if (chunk == 1)
        break;
    }
    for (size_t i = 0; i < candidate.lines.size() && budgetLeft(); ++i) {
      if (candidate.lines[i].verb != Verb::Wait)
        continue;
      Candidate shorter = candidate;
      for (double value = secondsOf(candidate.lines[i]) / 2; value >= 0.05; value /= 2) {
        shorter.lines[i].arguments = {secondsText(std::round(value * 100) / 100)};
        if (auto shown = stillFails(shorter)) {
          candidate = *shown;
          break;
        }
      }
    }
    return candidate;
  }

  // The candidate cut after the line where a play of it broke the property, with that play's
  // expectation; none when no play did.
  std::optional<Candidate> shownBy(const Candidate &candidate, int tries) {
    const std::optional<Outcome> outcome = failing(candidate, tries);
    if (!outcome)
      return std::nullopt;
    return cutAt(candidate, *findProperty(*outcome, property_));
  }

  // Plays a candidate up to tries times; the first that breaks the property.
  std::optional<Outcome> failing(const Candidate &candidate, int tries) {
    for (int i = 0; i < tries; ++i) {
      ++plays_;
      try {
        Outcome outcome = play(candidate.text(), apps_, folder_, keep_);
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
  int plays() const { return plays_; }

private:
  std::optional<Candidate> stillFails(const Candidate &candidate) {
    if (!budgetLeft())
      return std::nullopt;
    std::printf("\r  shrinking: %zu lines, %d plays   ", candidate.lines.size(), plays_);
    std::fflush(stdout);
    return shownBy(candidate, tries_);
  }
  bool budgetLeft() const { return Clock::now() < deadline_ && !interrupted(); }

  const InstalledApps &apps_;
  const std::string &folder_;
  bool keep_;
  std::string property_;
  Clock::time_point deadline_;
  int tries_ = 2;
  int plays_ = 0;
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

// A run of walks: each played, a violation's walk shrunk and written (once a promise), and the
// walks tallied by generation.
class Exploration {
public:
  Exploration(const ExploreOptions &options, InstalledApps apps)
      : options_(options), apps_(std::move(apps)),
        folder_(platform::makeTempFolder("bmsim-explore")) {}
  ~Exploration() {
    if (options_.keep) {
      std::printf("the last walk played is kept in %s (walk.scn, walk.log, walk.json)\n",
                  folder_.c_str());
    } else {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }

  // Plays walks until the count or the time is up, or three in a row could not be played.
  void run() {
    std::printf("bmsim explore: seed %llu, %s, %zu steps a walk, iOS %s\n",
                static_cast<unsigned long long>(options_.seed),
                options_.walks ? (std::to_string(options_.walks) + " walks").c_str()
                               : (secondsText(options_.minutes) + " minutes").c_str(),
                options_.steps,
                (options_.generations.front() + "-" + options_.generations.back()).c_str());
    const auto deadline = began_ + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(options_.minutes * 60));
    int unplayed = 0; // walks in a row that could not be played
    for (size_t walk = 0; !interrupted(); ++walk) {
      if (options_.walks ? walk >= options_.walks : Clock::now() >= deadline)
        break;
      if (playWalk(walk)) {
        unplayed = 0;
      } else if (interrupted()) {
        break;
      } else if (++unplayed == 3) {
        // bmsim itself cannot play (its program replaced, no room for a device folder): stop.
        std::printf("bmsim explore: three walks in a row could not be played; stopping\n");
        break;
      }
    }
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
    for (const std::string &path : written_)
      std::printf("replay: bmsim run %s\n", path.c_str());
  }

  // Walks that broke a promise or could not be played.
  int failedWalks() const { return failedWalks_; }

private:
  struct Tally {
    int walks = 0, violations = 0;
    size_t steps = 0;
    double seconds = 0;
  };

  // Plays the walk of that number; false when it could not be played.
  bool playWalk(size_t walk) {
    const uint64_t seed = options_.seed + walk;
    const std::string text = randomWalk(seed, {options_.steps, options_.generations});
    const std::string ios = generationOf(text);
    const auto walkBegan = Clock::now();
    Outcome outcome;
    try {
      outcome = play(text, apps_, folder_, options_.keep);
    } catch (const std::exception &error) {
      if (interrupted())
        return false;
      std::printf("walk %zu (seed %llu, iOS %s): could not be played: %s\n", walk + 1,
                  static_cast<unsigned long long>(seed), ios.c_str(), error.what());
      ++failedWalks_;
      return false;
    }
    const double took = std::chrono::duration<double>(Clock::now() - walkBegan).count();
    Tally &counts = tally_[ios];
    ++counts.walks;
    counts.steps += outcome.history.steps.size();
    counts.seconds += took;
    const double elapsed = std::chrono::duration<double>(Clock::now() - began_).count();
    std::printf("walk %zu (seed %llu, iOS %s): %zu steps in %.1f s; %.0f s in all, %d "
                "violation(s)%s\n",
                walk + 1, static_cast<unsigned long long>(seed), ios.c_str(),
                outcome.history.steps.size(), took, elapsed,
                failedWalks_ + int(!outcome.found.empty()), outcome.found.empty() ? "" : ":");
    std::fflush(stdout);
    if (outcome.found.empty())
      return true;
    ++failedWalks_;
    ++counts.violations;
    for (const Violation &violation : outcome.found)
      std::printf("  %s: %s\n", violation.property.c_str(), violation.what.c_str());
    const Violation &first = outcome.found.front();
    if (shrunk_.insert(first.property).second)
      shrinkAndWrite(text, first, seed);
    else
      std::printf("  (%s was shrunk already in this run)\n", first.property.c_str());
    return true;
  }

  // The walk up to the line the violation showed in, then the expectation that fails there,
  // shrunk and written to the --out folder.
  void shrinkAndWrite(const std::string &text, const Violation &first, uint64_t seed) {
    const std::vector<Command> lines = commandsOf(text);
    Candidate candidate = cutAt({lines.front(), {lines.begin() + 1, lines.end()}, {}}, first);
    Shrinker shrinker(apps_, folder_, options_.keep, first.property, options_.shrinkMinutes);
    try {
      candidate = shrinker.shrink(candidate);
      // Cut again where the shrunk walk shows it, with that play's own expectation.
      if (auto last = shrinker.shownBy(candidate, 3))
        candidate = *last;
    } catch (const std::exception &) {
      // Interrupted: the walk as shrunk so far is written all the same.
    }
    const std::string path = options_.out + "/explore-" + std::to_string(seed) + ".scn";
    const std::string file = "# bmsim explore, seed " + std::to_string(seed) + ": " +
                             first.property + "\n# " + first.what + "\n# Shrunk from " +
                             std::to_string(lines.size() - 1) + " lines in " +
                             std::to_string(shrinker.plays()) + " plays.\n" + candidate.text();
    platform::writeFileWhole(path, file);
    written_.push_back(path);
    std::printf("\r  shrunk to %zu lines in %d plays: %s\n%s",
                candidate.lines.size() + (candidate.expectation.empty() ? 1 : 2), shrinker.plays(),
                path.c_str(), candidate.text().c_str());
    std::fflush(stdout);
  }

  const ExploreOptions &options_;
  const InstalledApps apps_;
  const std::string folder_; // where each walk is played; the last one's files stay with --keep
  const Clock::time_point began_ = Clock::now();
  std::map<std::string, Tally> tally_; // by generation
  std::set<std::string> shrunk_;       // promises already shrunk in this run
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
  return interrupted() || exploration.failedWalks() ? 1 : 0;
}

} // namespace bm::sim
