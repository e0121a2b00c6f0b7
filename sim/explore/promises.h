// The promises a walk is judged by, each a check of the history's index, in files by family:
// background tasks and sleep (promises_background.cpp), applications' launches and ends
// (promises_launches.cpp), copied URLs (promises_urls.cpp), the Settings app
// (promises_settings.cpp).
#pragma once

#include "history_index.h"

#include <string>
#include <utility>
#include <vector>

namespace bm::sim::explore {

// What the promises found, each with the step after which the walk is cut to show it.
class Findings {
public:
  explicit Findings(const HistoryIndex &index) : index_(index) {}

  // From now on, what is reported breaks this promise.
  void checking(const char *promise) { promise_ = promise; }
  // A violation at a moment: in words, the scenario line that fails where the promise does, and
  // the step's own line to play in its place when it must be shortened (see Violation).
  void report(const std::string &what, double at, const std::string &expectation,
              const std::string &shortenedStep = {});
  void add(Violation violation) { found_.push_back(std::move(violation)); }
  // Earliest first; of those at the same moment, in the order found.
  std::vector<Violation> sorted() &&;

private:
  const HistoryIndex &index_;
  const char *promise_ = "";
  std::vector<Violation> found_;
};

using Fields = std::vector<std::pair<std::string, std::string>>;
// Expectations as scenario lines: the event with its fields there within seconds, or absent for
// them.
std::string expectLine(const std::string &event, const Fields &fields, double seconds);
std::string expectNoLine(const std::string &event, const Fields &fields, double seconds);

// Whether a step played the verb, with argument as its first value when one is given.
inline bool isStep(const Step &step, Verb verb, const std::string &argument = {}) {
  return step.command.verb == verb && (argument.empty() || (!step.command.arguments.empty() &&
                                                            step.command.arguments[0] == argument));
}

struct Promise {
  const char *name;  // as its violations name it
  bool ofTheLibrary; // judged only where the library is loaded
  void (*check)(const HistoryIndex &index, Findings &findings);
};
// Every promise, in the order they are checked.
const std::vector<Promise> &promises();

// Background tasks and sleep.
void keptTasksNeverRunOut(const HistoryIndex &index, Findings &findings);
void sleepOnlyLockedAndAfterPreventSleepTime(const HistoryIndex &index, Findings &findings);
// Copied URLs.
void urlsAnswerCopies(const HistoryIndex &index, Findings &findings);
void bannersAnswerTabs(const HistoryIndex &index, Findings &findings);
// Launches and ends.
void relaunchAfterEveryExit(const HistoryIndex &index, Findings &findings);
void launchAfterEveryBoot(const HistoryIndex &index, Findings &findings);
void appsEndOnlyWhenEnded(const HistoryIndex &index, Findings &findings);
// The Settings app.
void hiddenGroupAtFourthOverscroll(const HistoryIndex &index, Findings &findings);

} // namespace bm::sim::explore
