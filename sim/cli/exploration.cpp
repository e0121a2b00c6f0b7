#include "exploration.h"

#include "children.h"
#include "explore_play.h"
#include "explore_walk.h"
#include "failure_memory.h"
#include "generations.h"
#include "simulated_device.h"

#include "bm/files.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace bm::sim {

using namespace explore;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConfirmations = 5; // plays of a file written, each of which must fail
constexpr int kFixedAfter = 3;    // plays of a remembered failure that pass before it is fixed

double since(Clock::time_point began) {
  return std::chrono::duration<double>(Clock::now() - began).count();
}

std::string readWhole(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The release a walk's device line names.
std::string generationOf(const std::string &walk) {
  return parseLine(walk.substr(0, walk.find('\n')), 1, {}, {})->device.ios;
}

// One run. The report, the memory and the promises being shrunk belong to whichever thread holds
// lock_; what is printed is printed under printing_, a line at a time.
class Exploration {
public:
  Exploration(const ExploreOptions &options, const InstalledApps &apps)
      : options_(options), apps_(apps), folder_(platform::makeTempFolder("bmsim-explore")),
        memoryPath_(options.memory.empty() ? options.out + "/failures.json" : options.memory),
        memory_(readMemory(memoryPath_)), terminal_(::isatty(STDOUT_FILENO)) {
    report_.seed = options.seed;
    report_.jobs = jobs();
    report_.generations = options.generations;
    if (options.shard.count > 1)
      report_.shard =
          std::to_string(options.shard.index + 1) + "/" + std::to_string(options.shard.count);
    next_ = options.shard.index;
  }
  ~Exploration() {
    if (options_.keep) {
      std::printf("the last walks played are kept in %s/job-N (walk.scn, walk.log, walk.json)\n",
                  folder_.c_str());
    } else {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }

  ExploreReport run() {
    std::printf("bmsim explore: seed %llu, %s, %zu steps a walk, iOS %s, %zu at a time%s\n",
                static_cast<unsigned long long>(options_.seed),
                options_.walks ? (std::to_string(options_.walks) + " walks").c_str()
                               : (secondsText(options_.minutes) + " minutes").c_str(),
                options_.steps,
                (options_.generations.front() + "-" + options_.generations.back()).c_str(), jobs(),
                report_.shard.empty() ? "" : (", shard " + report_.shard).c_str());
    std::fflush(stdout);
    replayRemembered();
    std::vector<std::thread> workers;
    for (size_t job = 0; job < jobs(); ++job)
      workers.emplace_back([this, job] { work(job); });
    for (std::thread &worker : workers)
      worker.join();
    report_.seconds = since(began_);
    return report_;
  }

private:
  size_t jobs() const { return options_.jobs ? options_.jobs : coresToUse(); }

  // Seconds left of the run: --minutes bounds it whole; with --walks, only the shrinks are.
  double secondsLeft() const {
    return options_.walks ? 1e300 : options_.minutes * 60 - since(began_);
  }

  // The command that plays the walk of a seed again: the walk depends on its steps and
  // generations too, which go with it when they are not the defaults.
  std::string replayOf(uint64_t seed) const {
    std::string command = "bmsim explore --seed " + std::to_string(seed) + " --walks 1";
    if (options_.steps != ExploreOptions{}.steps)
      command += " --steps " + std::to_string(options_.steps);
    if (options_.generations != generationsIn("all")) {
      std::string list;
      for (const std::string &generation : options_.generations)
        list += (list.empty() ? "" : ",") + generation;
      command += " --ios " + list;
    }
    return command;
  }

  void say(const std::string &text) {
    std::lock_guard saying(printing_);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  }

  // The failures of earlier runs, each played again before any new walk: one that still breaks
  // its promise is counted and kept, one that passes kFixedAfter plays in a row is said fixed and
  // forgotten.
  void replayRemembered() {
    if (memory_.empty())
      return;
    say("replaying " + std::to_string(memory_.size()) + " failure(s) remembered in " + memoryPath_ +
        " first\n");
    const std::string folder = folder_ + "/remembered";
    std::vector<Remembered> kept;
    for (const Remembered &failure : memory_) {
      if (interrupted() || secondsLeft() <= 0) {
        kept.push_back(failure);
        continue;
      }
      const bool file = !failure.file.empty() && std::filesystem::exists(failure.file);
      const std::string text = file ? readWhole(failure.file) : failure.walk;
      const std::string what = failure.promise + " (seed " + std::to_string(failure.seed) +
                               (file ? ", " + failure.file : ", its walk") + ")";
      try {
        parseScenario(text, apps_);
      } catch (const ScenarioError &error) {
        say("  cannot be played: " + what + ": " + error.what() + "; kept\n");
        kept.push_back(failure);
        continue;
      }
      DeviceOracle oracle(apps_, folder, options_.keep, failure.promise);
      int passed = 0;
      while (passed < kFixedAfter && !interrupted()) {
        const Play play = oracle.play(text, 0);
        if (play.broken || play.expectationFailed)
          break;
        ++passed;
      }
      if (passed == kFixedAfter) {
        say("  fixed: " + what + " kept its promise in " + std::to_string(kFixedAfter) +
            " plays; forgotten\n");
        continue;
      }
      kept.push_back(failure);
      if (interrupted())
        continue;
      say("  still failing: " + what + "\n");
      ++report_.violations;
      if (file)
        report_.written.push_back(failure.file);
    }
    memory_ = std::move(kept);
    writeMemory(memoryPath_, memory_);
  }

  // One job's walks, in a folder of its own, until the walks or the time are used up.
  void work(size_t job) {
    const std::string folder = folder_ + "/job-" + std::to_string(job);
    std::filesystem::create_directories(folder);
    while (!interrupted()) {
      size_t walk = 0;
      {
        std::lock_guard guard(lock_);
        if (stopping_ || (options_.walks ? next_ >= options_.walks : secondsLeft() <= 0))
          return;
        walk = next_;
        next_ += options_.shard.count;
      }
      const bool played = playWalk(walk, folder);
      std::lock_guard guard(lock_);
      if (played) {
        unplayed_ = 0;
      } else if (!interrupted() && ++unplayed_ == 3) {
        // bmsim itself cannot play (its program replaced, no room for a device folder): stop.
        say("bmsim explore: three walks in a row could not be played; stopping\n");
        stopping_ = true;
      }
    }
  }

  // Plays the walk of that number in folder; false when it could not be played.
  bool playWalk(size_t walk, const std::string &folder) {
    const uint64_t seed = options_.seed + walk;
    const std::string text = randomWalk(seed, {options_.steps, options_.generations});
    const std::string ios = generationOf(text);
    const std::string name = "walk " + std::to_string(walk + 1) + " (seed " + std::to_string(seed) +
                             ", iOS " + ios + ")";
    const auto walkBegan = Clock::now();
    Outcome outcome;
    try {
      outcome = sim::playWalk(text, apps_, folder, options_.keep);
    } catch (const std::exception &error) {
      if (interrupted())
        return false;
      std::lock_guard guard(lock_);
      report_.walks.push_back({walk, seed, ios, 0, since(walkBegan), false, false});
      ++report_.violations;
      say(name + ": could not be played: " + error.what() + "\n");
      return false;
    }
    WalkPlayed played{walk, seed, ios, outcome.history.steps.size(), since(walkBegan)};
    std::string line = name + ": " + std::to_string(played.steps) + " steps in " +
                       secondsText(std::round(played.seconds * 10) / 10) + " s; " +
                       std::to_string(int(since(began_))) + " s in all";
    for (const Violation &violation : outcome.found)
      line += "\n  " + violation.property + ": " + violation.what;
    bool shrinking = false;
    {
      std::lock_guard guard(lock_);
      report_.coverage.add(outcome.coverage);
      if (!outcome.found.empty())
        shrinking = shrinking_.insert(outcome.found.front().property).second;
      say(line + "\n");
    }
    if (!outcome.found.empty())
      played.broke = shrinking ? shrinkAndWrite(text, outcome.found.front(), seed, folder)
                               : comesBack(text, outcome.found.front(), seed, folder);
    std::lock_guard guard(lock_);
    report_.walks.push_back(played);
    return true;
  }

  // A violation of a promise shrunk already in this run (or being shrunk): counted when the walk,
  // played again, breaks it again.
  bool comesBack(const std::string &text, const Violation &first, uint64_t seed,
                 const std::string &folder) {
    DeviceOracle oracle(apps_, folder, options_.keep, first.property);
    if (oracle.play(text, 0).broken) {
      std::lock_guard guard(lock_);
      ++report_.violations;
      say("  " + first.property + " broken again on a second play (shrunk already in this run)\n");
      return true;
    }
    flaky(seed, first);
    return false;
  }

  void flaky(uint64_t seed, const Violation &first) {
    const std::string flake =
        "seed " + std::to_string(seed) + ": " + first.property + ": " + first.what;
    std::lock_guard guard(lock_);
    report_.flaky.push_back(flake);
    say("  flaky: the walk played again kept " + first.property + "; no file written (" +
        replayOf(seed) + ")\n");
  }

  // What the shrink says it is doing: the promise, the lines of the candidate, the plays made and
  // the time left. On a terminal one line rewritten; into a file, a plain line when the candidate
  // is shorter or every ten plays.
  std::function<void(const ShrinkProgress &)> progressOf(const std::string &promise,
                                                         Clock::time_point began) {
    auto shortest = std::make_shared<size_t>(SIZE_MAX);
    return [this, promise, shortest, began](const ShrinkProgress &progress) {
      const double left = shrinkSecondsLeft(began);
      std::string text = "  shrinking " + promise + ": " + std::to_string(progress.lines) +
                         " lines, " + std::to_string(progress.plays) + " plays, " +
                         (left < 1e9 ? std::to_string(int(std::max(0.0, left))) + " s left"
                                     : std::string("no time bound"));
      std::lock_guard saying(printing_);
      if (terminal_) {
        std::printf("\r%-78s", text.c_str());
      } else if (progress.lines < *shortest || progress.plays % 10 == 0) {
        *shortest = std::min(*shortest, progress.lines);
        std::printf("%s\n", text.c_str());
      }
      std::fflush(stdout);
    };
  }
  // A shrink's time: the run's, and at most --shrink-minutes from its start.
  double shrinkSecondsLeft(Clock::time_point began) const {
    return std::min(secondsLeft(), options_.shrinkMinutes * 60 - since(began));
  }

  // Plays the walk again, then shrinks it and writes the shortest file that fails in every one of
  // kConfirmations plays to the --out folder. Whether the violation came back.
  bool shrinkAndWrite(const std::string &text, const Violation &first, uint64_t seed,
                      const std::string &folder) {
    DeviceOracle oracle(apps_, folder, options_.keep, first.property);
    const Clock::time_point began = Clock::now();
    ShrinkLimits limits{.slots = jobs(),
                        .confirmations = kConfirmations,
                        .secondsLeft = [this, began] { return shrinkSecondsLeft(began); },
                        .progress = progressOf(first.property, began)};
    ShrinkResult result;
    try {
      result = explore::shrink(text, first, oracle, limits);
    } catch (const std::exception &) {
      say("\n  interrupted while shrinking " + first.property + "; nothing written (" +
          replayOf(seed) + " plays the walk again)\n");
      return false;
    }
    if (terminal_)
      say("\n");
    if (result.outcome != ShrinkResult::Outcome::Steady) {
      std::lock_guard guard(lock_);
      shrinking_.erase(first.property); // a later walk may show it steadily
    }
    if (result.outcome == ShrinkResult::Outcome::Flaky) {
      flaky(seed, first);
      return false;
    }
    Remembered remembered{first.property, seed, text, {}};
    std::string said;
    if (result.outcome == ShrinkResult::Outcome::Unsteady) {
      said = "  " + first.property +
             " came back when the walk was played again, but no file of "
             "it failed in every one of " +
             std::to_string(kConfirmations) + " plays; no file written (" + replayOf(seed) + ")\n";
    } else {
      const std::string path = options_.out + "/explore-" + std::to_string(seed) + ".scn";
      const std::string unfinished =
          result.finished ? "" : "# The shrink was left unfinished when its time ran out.\n";
      platform::writeFileWhole(
          path, "# bmsim explore, seed " + std::to_string(seed) + ": " + first.property + "\n# " +
                    first.what + "\n# Shrunk from " + std::to_string(candidateOf(text).size()) +
                    " lines in " + std::to_string(result.plays) + " plays; failed in " +
                    std::to_string(kConfirmations) + " of " + std::to_string(kConfirmations) +
                    " plays.\n" + unfinished + result.file.text());
      remembered.file = path;
      said = std::string(result.finished ? "  shrunk"
                                         : "  time ran out while shrinking: the "
                                           "smallest failing file so far,") +
             " " + std::to_string(result.file.size()) + " lines in " +
             std::to_string(result.plays) + " plays, failed in " + std::to_string(kConfirmations) +
             " of " + std::to_string(kConfirmations) + " plays: " + path + "\n" +
             result.file.text();
    }
    std::lock_guard guard(lock_);
    ++report_.violations;
    if (!remembered.file.empty())
      report_.written.push_back(remembered.file);
    std::erase_if(memory_, [&](const Remembered &old) {
      return old.promise == remembered.promise && old.seed == remembered.seed;
    });
    memory_.push_back(remembered);
    writeMemory(memoryPath_, memory_);
    say(said);
    return true;
  }

  const ExploreOptions &options_;
  const InstalledApps &apps_;
  const std::string folder_; // each job's walks are played in job-N; kept with --keep
  const std::string memoryPath_;
  const Clock::time_point began_ = Clock::now();
  std::mutex lock_; // over everything below
  std::vector<Remembered> memory_;
  ExploreReport report_;
  size_t next_ = 0;  // the next walk to play
  int unplayed_ = 0; // walks in a row that could not be played
  bool stopping_ = false;
  std::set<std::string> shrinking_; // promises shrunk, or being shrunk, in this run
  std::mutex printing_;
  const bool terminal_;
};

} // namespace

ExploreReport runExploration(const ExploreOptions &options, const InstalledApps &apps) {
  return Exploration(options, apps).run();
}

} // namespace bm::sim
