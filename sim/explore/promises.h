// The promises a walk is judged by, each a check of the history's index, in files by family:
// background tasks and sleep (promises_background.cpp), applications' launches and ends
// (promises_launches.cpp), copied URLs (promises_urls.cpp) and what tells of them
// (promises_notices.cpp), the Settings app (promises_settings.cpp).
//
// Each promise also says what it depends on: its conditions (a setting, a state of the device,
// the generation's interface) with the values each may take, and the situation in which their
// values change what it expects. The walks pursue every value of every condition from these
// declarations (explore_walk.cpp), and a run counts how often each was met while the promise
// judged something (Coverage).
#pragma once

#include "history_index.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bm::sim::explore {

// What the promises found, each with the step after which the walk is cut to show it, and what
// they judged.
class Findings {
public:
  explicit Findings(const HistoryIndex &index) : index_(index) {}

  // From now on, what is reported breaks this promise, and what is judged is its.
  void checking(const char *promise) { promise_ = promise; }
  // A violation at a moment: in words, the scenario line that fails where the promise does, and
  // the step's own line to play in its place when it must be shortened (see Violation).
  void report(const std::string &what, double at, const std::string &expectation,
              const std::string &shortenedStep = {});
  void add(Violation violation) { found_.push_back(std::move(violation)); }
  // The promise judged one case, with these values of its conditions (those it knew).
  void judged(const std::vector<std::pair<std::string, std::string>> &conditions);
  // Earliest first; of those at the same moment, in the order found.
  std::vector<Violation> sorted() &&;
  Coverage coverage() && { return std::move(coverage_); }

private:
  const HistoryIndex &index_;
  const char *promise_ = "";
  std::vector<Violation> found_;
  Coverage coverage_;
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

// What a walk brings about before a promise can judge: a setting on or off (in a key, "APP"
// stands for the situation's application and "OPTION" for its browser's tab option), the
// application in the background or in front, the device unlocked, PreventSleepTime above its
// floor or at it, SpringBoard restarted since the boot or not.
enum class Need {
  On,
  Off,
  Background,
  Front,
  Unlocked,
  PreventSleepAbove,
  PreventSleepAtFloor,
  SpringBoardRestarted, // since the device booted
  SpringBoardAsBooted,
};
struct Want {
  Need need;
  std::string key = {};
};
// The action a situation is for, once it holds.
enum class Act {
  SendToBackground, // the application sent to the background anew, so that a task begins
  WaitLong,         // past the background time
  LockAndWait,      // locked, and left past PreventSleepTime, into it, or briefly
  Copy,             // a URL copied
  Exit,             // the application killed
  Reboot,
  Overscroll, // the Settings app's root pane over-scrolled a few times
};
// Which applications a situation may be about.
enum class Apps { Any, Browsers };

// One value of a condition: its name as the coverage shows it, what a walk must bring about for
// it, the generations it exists at (all when null), the application the situation must then
// be about (any of the situation's when null), and for a value about an assertion the
// application takes under an identifier of its own, that identifier ("APP" stands for the
// application's process name, "OTHER" for another's): the walk's action is then to take it.
struct ConditionValue {
  const char *name;
  std::vector<Want> wants = {};
  bool (*fits)(double coreFoundation) = nullptr;
  const char *app = nullptr;
  const char *identifier = nullptr;
};
struct Condition {
  const char *name;
  std::vector<ConditionValue> values;
};
// The situation in which a promise judges: what must hold first, and the action it judges.
struct Situation {
  Apps apps;
  std::vector<Want> wants;
  Act act;
};

struct Promise {
  const char *name;  // as its violations name it
  bool ofTheLibrary; // judged only where the library is loaded
  void (*check)(const HistoryIndex &index, Findings &findings);
  Situation situation;
  std::vector<Condition> conditions;
  bool (*fits)(double coreFoundation) = nullptr; // the generations it speaks of; all when null
};
// Every promise, in the order they are checked.
const std::vector<Promise> &promises();

// Background tasks and sleep.
void keptTasksNeverRunOut(const HistoryIndex &index, Findings &findings);
void tasksAsTheirSwitchesSay(const HistoryIndex &index, Findings &findings);
void sleepOnlyLockedAndAfterPreventSleepTime(const HistoryIndex &index, Findings &findings);
// Copied URLs.
void urlsAnswerCopies(const HistoryIndex &index, Findings &findings);
void copiesAnsweredWhileOptionsOn(const HistoryIndex &index, Findings &findings);
void tabsOpenInFront(const HistoryIndex &index, Findings &findings);
void bannersAnswerTabs(const HistoryIndex &index, Findings &findings);
void tabsAndItemsAnnounced(const HistoryIndex &index, Findings &findings);
// Launches and ends.
void relaunchAfterEveryExit(const HistoryIndex &index, Findings &findings);
void launchAfterEveryBoot(const HistoryIndex &index, Findings &findings);
void appsEndOnlyWhenEnded(const HistoryIndex &index, Findings &findings);
// The Settings app.
void hiddenGroupAtFourthOverscroll(const HistoryIndex &index, Findings &findings);

} // namespace bm::sim::explore
