#include "explore_model.h"

#include "promises.h"

#include <algorithm>
#include <cstdio>

namespace bm::sim::explore {

namespace {

enum class Expect { Within, NoneFor };

std::string expectationLine(Expect kind, const std::string &event, const Fields &fields,
                            double seconds) {
  std::vector<std::string> words{event};
  for (const auto &[key, value] : fields)
    words.push_back(key + "=" + value);
  words.insert(words.end(), {kind == Expect::Within ? "within" : "for", secondsText(seconds)});
  return toLine(commandOf(kind == Expect::Within ? "expect" : "expect-no", std::move(words)));
}

} // namespace

std::string expectLine(const std::string &event, const Fields &fields, double seconds) {
  return expectationLine(Expect::Within, event, fields, seconds);
}
std::string expectNoLine(const std::string &event, const Fields &fields, double seconds) {
  return expectationLine(Expect::NoneFor, event, fields, seconds);
}

void Findings::report(const std::string &what, double at, const std::string &expectation,
                      const std::string &shortenedStep) {
  char time[32];
  std::snprintf(time, sizeof time, "%.3f s: ", at);
  found_.push_back({promise_, time + what, index_.stepAt(at), expectation, shortenedStep, at});
}

std::vector<Violation> Findings::sorted() && {
  std::stable_sort(found_.begin(), found_.end(),
                   [](const Violation &a, const Violation &b) { return a.at < b.at; });
  return std::move(found_);
}

const std::vector<Promise> &promises() {
  static const std::vector<Promise> all{
      {"keptTasksNeverRunOut", true, keptTasksNeverRunOut},
      {"sleepOnlyLockedAndAfterPreventSleepTime", true, sleepOnlyLockedAndAfterPreventSleepTime},
      {"urlsAnswerCopies", true, urlsAnswerCopies},
      {"bannersAnswerTabs", true, bannersAnswerTabs},
      {"relaunchAfterEveryExit", true, relaunchAfterEveryExit},
      {"launchAfterEveryBoot", true, launchAfterEveryBoot},
      {"hiddenGroupAtFourthOverscroll", true, hiddenGroupAtFourthOverscroll},
      {"appsEndOnlyWhenEnded", false, appsEndOnlyWhenEnded},
  };
  return all;
}

std::vector<Violation> violations(const History &history) {
  const HistoryIndex index(history);
  Findings findings(index);
  if (history.deviceErrorStep >= 0)
    findings.add({.property = "systemProcessesStay",
                  .what = "the device failed: " + history.deviceError,
                  .step = size_t(history.deviceErrorStep),
                  .at = history.steps[size_t(history.deviceErrorStep)].began});
  for (const Promise &promise : promises()) {
    if (promise.ofTheLibrary && !history.device.tweak)
      continue;
    findings.checking(promise.name);
    promise.check(index, findings);
  }
  return std::move(findings).sorted();
}

} // namespace bm::sim::explore
