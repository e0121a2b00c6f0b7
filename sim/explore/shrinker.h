// Shrinking a walk that broke a promise to a short scenario that breaks it every time. The
// shrinker decides which candidates to try; an oracle plays each and says whether it still breaks
// the promise, so that the search is judged on its own (tests play it against a made-up oracle)
// and bmsim plays the candidates on devices of their own.
#pragma once

#include "explore_model.h"
#include "scenario.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bm::sim::explore {

// A walk as lines to shrink: its device line, its actions and the expectation that fails.
struct Candidate {
  Command device;
  std::vector<Command> lines;
  std::string expectation;
  std::string text() const;
  std::string actions() const; // the text without its expectation
  // The lines of a file as a person reads it: the actions and the expectation after them.
  size_t size() const { return lines.size() + (expectation.empty() ? 0 : 1); }
};

// A walk's text (its device line first, then its actions) as a candidate.
Candidate candidateOf(const std::string &walk);

// The candidate cut after the line where a violation showed, with the line shortened when the
// model asks, and the violation's expectation after it.
Candidate cutAt(Candidate candidate, const Violation &violation);

// What one play of a candidate showed.
struct Play {
  std::optional<Violation> broken; // the promise's first violation, when the play broke it
  bool expectationFailed = false;  // a line of the text that expects failed
};

// Plays a scenario text once in a slot of its own (0 to slots - 1): each slot is used by one
// thread at a time, and as many threads as there are slots may play at once. Says what broke of
// the one promise it is for. A play that could not be made shows nothing; it throws only to end
// the shrink (an interruption), and the shrinker passes that on.
class Oracle {
public:
  virtual ~Oracle() = default;
  virtual Play play(const std::string &text, size_t slot) = 0;
};

struct ShrinkProgress {
  size_t lines = 0; // of the candidate being tried
  int plays = 0;    // made so far, the walk's replay included
};

struct ShrinkLimits {
  size_t slots = 1;      // candidates played side by side
  int confirmations = 5; // plays of the file written, each of which must fail
  // Seconds left for the shrink, confirmations included; it stops trying smaller candidates while
  // there is still time to confirm the smallest.
  std::function<double()> secondsLeft = [] { return 1e300; };
  std::function<void(const ShrinkProgress &)> progress = [](const ShrinkProgress &) {};
};

struct ShrinkResult {
  enum class Outcome {
    Flaky,    // the walk played again did not break the promise
    Unsteady, // it did, but no file of it failed in every confirming play
    Steady,   // file fails in every one of the confirming plays
  };
  Outcome outcome = Outcome::Flaky;
  Candidate file;        // when Steady
  bool finished = false; // the search ran to its end; false when time ran out first
  int plays = 0;
};

// Shrinks a walk that broke a promise once: plays the walk again, which must break the promise
// again; then from the walk cut where the violation showed, every wait halved at once, every line
// of one verb dropped at once, runs of lines (halves, quarters, …) and single lines dropped and
// waits shortened one by one, each change kept while a play of it still breaks the promise and
// cut again after the line where that play showed it. A fault that showed in both of two first
// plays is taken as steady and each candidate is played once; otherwise twice. Candidates that do
// not depend on each other (the verbs to drop, the runs to drop, a wait's shorter values) are
// played a slot each, and the first of them in order that still fails is kept. What is answered
// is the newest candidate kept whose file (its lines and the expectation of a play that showed the
// fault) fails in every one of the confirming plays: a shorter candidate may have failed once by
// winning a race, so older ones are tried while there is time.
ShrinkResult shrink(const std::string &walk, const Violation &first, Oracle &oracle,
                    const ShrinkLimits &limits);

} // namespace bm::sim::explore
