#include "shrinker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace bm::sim::explore {

std::string Candidate::text() const {
  return actions() + (expectation.empty() ? "" : expectation + "\n");
}

std::string Candidate::actions() const {
  std::string text = toLine(device) + "\n";
  for (const Command &line : lines)
    text += toLine(line) + "\n";
  return text;
}

namespace {

// A line of a walk, which the walk wrote: read, not checked again.
Command readWalkLine(const std::string &line) {
  std::optional<Command> command = readLine(line, 0);
  if (!command)
    throw std::logic_error("an empty line in a walk");
  return *command;
}

double secondsOf(const Command &wait) { return std::stod(wait.arguments.at(0)); }

using Clock = std::chrono::steady_clock;

// One shrink: the candidates kept so far, the plays made. Its state belongs to the thread that
// called shrink(); the side-by-side plays touch only plays_ and the longest play (under lock_).
class Shrink {
public:
  Shrink(Oracle &oracle, const ShrinkLimits &limits)
      : oracle_(oracle), limits_(limits), slots_(std::max<size_t>(1, limits.slots)) {}

  ShrinkResult run(const std::string &walk, const Violation &first) {
    ShrinkResult result;
    const Candidate whole = candidateOf(walk);
    std::optional<Play> again = playOnce(walk, 0);
    if (!again || !again->broken) {
      result.plays = plays_;
      return result;
    }
    Candidate candidate = cutAt(whole, first);
    if (std::optional<Candidate> cut = fileCut(whole, first, 0))
      candidate = std::move(*cut);
    tries_ = failing(candidate, 1, 0) ? 1 : 2;
    kept_ = {candidate};
    result.finished = search(candidate);
    result.plays = plays_;
    if (std::optional<Candidate> file = steadiest()) {
      result.outcome = ShrinkResult::Outcome::Steady;
      result.file = std::move(*file);
    } else {
      result.outcome = ShrinkResult::Outcome::Unsteady;
    }
    result.plays = plays_;
    return result;
  }

private:
  // The search itself; false when time ran out before its end.
  bool search(Candidate &candidate) {
    // Every wait halved at once, while it still fails: waits are most of a play's time, and each
    // later play is the shorter for it.
    for (bool shorter = true; shorter && timeLeft();) {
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
    const std::vector<Verb> verbs(present.begin(), present.end());
    for (size_t next = 0; next < verbs.size() && timeLeft();) {
      std::vector<Candidate> batch;
      std::vector<size_t> tried;
      for (size_t i = next; i < verbs.size() && batch.size() < slots_; ++i) {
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
      for (size_t start = 0; start < candidate.lines.size() && timeLeft();) {
        std::vector<Candidate> batch;
        std::vector<size_t> starts;
        for (size_t at = start; at < candidate.lines.size() && batch.size() < slots_; at += chunk) {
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
    for (size_t i = 0; i < candidate.lines.size() && timeLeft(); ++i) {
      if (candidate.lines[i].verb != Verb::Wait)
        continue;
      std::vector<Candidate> batch;
      for (double value = secondsOf(candidate.lines[i]) / 2; value >= 0.05; value /= 2) {
        Candidate shorter = candidate;
        shorter.lines[i].arguments = {secondsText(std::round(value * 100) / 100)};
        batch.push_back(std::move(shorter));
      }
      // The longest of the shorter values that still fails; a batch at a time.
      for (size_t from = 0; from < batch.size() && timeLeft(); from += slots_) {
        const std::vector<Candidate> some(batch.begin() + long(from),
                                          batch.begin() +
                                              long(std::min(batch.size(), from + slots_)));
        if (auto shown = firstStillFailing(some)) {
          candidate = accept(shown->second);
          break;
        }
      }
    }
    return timeLeft();
  }

  // Of the last few candidates kept, newest first, the first cut whose own file (its lines and
  // the expectation of the play that showed the fault) fails in every confirming play. The newest
  // is always tried; older ones while there is time.
  std::optional<Candidate> steadiest() {
    constexpr size_t kLooked = 5;
    constexpr int kCuts = 2; // cuts tried for each candidate, from plays that broke the promise
    for (size_t back = 0; back < std::min(kLooked, kept_.size()); ++back) {
      if (back > 0 && limits_.secondsLeft() <= 0)
        break;
      const Candidate &candidate = kept_[kept_.size() - 1 - back];
      for (int cuts = 0; cuts < kCuts; ++cuts) {
        const std::optional<Play> shown = failing(candidate, 2, 0);
        if (!shown)
          break;
        const std::optional<Candidate> cut = fileCut(candidate, *shown->broken, 0);
        if (!cut)
          continue;
        int failed = 1;
        while (failed < limits_.confirmations && fileFails(*cut, 0))
          ++failed;
        if (failed == limits_.confirmations)
          return cut;
      }
    }
    return std::nullopt;
  }

  // A candidate that still fails, kept as the next to shrink.
  const Candidate &accept(Candidate candidate) {
    kept_.push_back(std::move(candidate));
    return kept_.back();
  }

  bool timeLeft() const {
    std::lock_guard guard(lock_);
    return limits_.secondsLeft() > longestPlay_ * limits_.confirmations;
  }

  // One play, timed; nothing when it could not be made.
  std::optional<Play> playOnce(const std::string &text, size_t slot) {
    const auto began = Clock::now();
    ++plays_;
    limits_.progress({size_t(std::count(text.begin(), text.end(), '\n')) - 1, plays_});
    Play play = oracle_.play(text, slot);
    std::lock_guard guard(lock_);
    longestPlay_ =
        std::max(longestPlay_, std::chrono::duration<double>(Clock::now() - began).count());
    return play;
  }

  // Plays a candidate's actions up to tries times in a slot, with time after them for what the
  // promise awaits (a relaunch, a notice), and without its expectation, which would end the run
  // before the model could judge it: the first play that breaks the promise.
  std::optional<Play> failing(const Candidate &candidate, int tries, size_t slot) {
    for (int i = 0; i < tries; ++i) {
      std::optional<Play> play = playOnce(candidate.actions() + "wait 5\n", slot);
      if (play && play->broken)
        return play;
    }
    return std::nullopt;
  }

  std::optional<Candidate> shownBy(const Candidate &candidate, int tries, size_t slot) {
    const std::optional<Play> play = failing(candidate, tries, slot);
    if (!play)
      return std::nullopt;
    return cutAt(candidate, *play->broken);
  }

  // Whether one play of the file fails: at its expectation, or (without one) breaking the promise.
  bool fileFails(const Candidate &file, size_t slot) {
    const std::optional<Play> play = playOnce(file.text(), slot);
    return play && (play->expectationFailed || (file.expectation.empty() && play->broken));
  }

  // The candidate cut where a violation showed, as a file that fails once; on the device's own
  // clock several lines share a moment, and the fault may have shown in a line before the one the
  // model names, so a line earlier, and earlier, while the cut's file does not fail.
  std::optional<Candidate> fileCut(const Candidate &candidate, const Violation &shown,
                                   size_t slot) {
    constexpr size_t kEarlier = 3;
    for (size_t back = 0; back <= std::min(kEarlier, shown.step); ++back) {
      Violation earlier = shown;
      earlier.step -= back;
      if (back > 0)
        earlier.shortenedStep.clear();
      Candidate cut = cutAt(candidate, earlier);
      if (fileFails(cut, slot))
        return cut;
    }
    return std::nullopt;
  }

  // Of candidates that do not depend on each other, the first in order that still fails, played
  // a slot each (one after the other when there is one slot).
  std::optional<std::pair<size_t, Candidate>>
  firstStillFailing(const std::vector<Candidate> &batch) {
    if (batch.empty() || !timeLeft())
      return std::nullopt;
    if (batch.size() == 1 || slots_ == 1) {
      for (size_t i = 0; i < batch.size(); ++i)
        if (auto shown = shownBy(batch[i], tries_, 0))
          return std::make_pair(i, *shown);
      return std::nullopt;
    }
    std::vector<std::optional<Candidate>> shown(batch.size());
    std::vector<std::exception_ptr> failed(batch.size());
    std::vector<std::thread> plays;
    for (size_t i = 0; i < batch.size(); ++i)
      plays.emplace_back([&, i] {
        try {
          shown[i] = shownBy(batch[i], tries_, i);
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

  Oracle &oracle_;
  const ShrinkLimits &limits_;
  const size_t slots_;
  int tries_ = 2;
  std::atomic<int> plays_ = 0;  // counted by the side-by-side plays too
  mutable std::mutex lock_;     // over longestPlay_, and the progress said
  double longestPlay_ = 0;      // seconds
  std::vector<Candidate> kept_; // every candidate kept, the walk cut first
};

} // namespace

Candidate candidateOf(const std::string &walk) {
  std::vector<Command> commands;
  std::istringstream in(walk);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#')
      commands.push_back(readWalkLine(line));
  if (commands.empty())
    throw std::logic_error("a walk without its device line");
  return {commands.front(), {commands.begin() + 1, commands.end()}, {}};
}

Candidate cutAt(Candidate candidate, const Violation &violation) {
  candidate.lines.resize(std::min(candidate.lines.size(), violation.step + 1));
  if (!violation.shortenedStep.empty() && violation.step < candidate.lines.size())
    candidate.lines[violation.step] = readWalkLine(violation.shortenedStep);
  candidate.expectation = violation.expectation;
  return candidate;
}

ShrinkResult shrink(const std::string &walk, const Violation &first, Oracle &oracle,
                    const ShrinkLimits &limits) {
  return Shrink(oracle, limits).run(walk, first);
}

} // namespace bm::sim::explore
