#include "promised.h"
#include "promises.h"

#include <cstdlib>

namespace bm::sim::explore {

using platform::TimelineEvent;

namespace {

constexpr double kRevealWithin = 2; // how long the group may take to appear

} // namespace

// The root pane's hidden group appears at the fourth over-scroll past its threshold since the
// pane was loaded, not before, and then within a moment.
void hiddenGroupAtFourthOverscroll(const HistoryIndex &index, Findings &findings) {
  const std::vector<Step> &steps = index.steps();
  double loaded = -kForever; // the latest load of the root pane without the group
  int loadedRows = 0;        // how many rows that load showed
  bool revealed = false;
  bool front = false;
  std::vector<double> counted; // the ends of counted over-scrolls since the load
  size_t next = 0;             // the next step to count
  auto countUntil = [&](double seconds) {
    for (; next < steps.size() && steps[next].began <= seconds; ++next) {
      const Step &step = steps[next];
      if (step.began >= loaded && isStep(step, Verb::Settings, "overscroll") &&
          step.command.points > kOverscrollThreshold) {
        counted.push_back(step.ended);
        if (front && loaded != kForever && loaded != -kForever &&
            counted.size() <= kOverscrollsToReveal &&
            step.ended + kRevealWithin <= index.history().end)
          findings.judged(
              {{"over-scroll",
                counted.size() < kOverscrollsToReveal ? "before the fourth" : "the fourth"}});
      }
    }
  };
  for (const TimelineEvent &event : index.events()) {
    if (event.field("id") == kSettingsApp &&
        (event.name == "app.active" || event.name == "app.background" ||
         event.name == "app.launch" || event.name == "app.exit")) {
      front = event.name == "app.active";
      if (event.name != "app.active" && event.name != "app.background") {
        loaded = kForever; // a new process: its pane is loaded again
        revealed = false;
      }
      continue;
    }
    if (event.name != "settings.rows" || event.field("pane") != kRootPane)
      continue;
    const std::string keys = "," + event.field("keys") + ",";
    const bool hidden = keys.find("," + std::string(kHiddenKey) + ",") == std::string::npos;
    const int rows = std::atoi(event.field("count").c_str());
    // The group's rows are added one at a time, each shown: more rows than the load had, before
    // its last row, are the group on its way, not a new load.
    if (hidden && !revealed && loaded != kForever && loaded != -kForever && rows > loadedRows)
      continue;
    if (hidden) {
      loaded = event.seconds;
      loadedRows = rows;
      revealed = false;
      counted.clear();
      next = index.stepAt(event.seconds);
      continue;
    }
    countUntil(event.seconds);
    if (!revealed && loaded != kForever && loaded != -kForever &&
        counted.size() < kOverscrollsToReveal)
      findings.report(
          "the hidden group appeared after " + std::to_string(counted.size()) + " over-scroll(s)",
          event.seconds,
          expectNoLine("settings.rows", {{"pane", kRootPane}, {"count", event.field("count")}}, 1));
    revealed = true;
  }
  // The fourth over-scroll of a pane in front, and nothing came.
  countUntil(kForever);
  constexpr size_t kRevealing = kOverscrollsToReveal - 1;
  if (!revealed && front && loaded != kForever && loaded != -kForever &&
      counted.size() >= kOverscrollsToReveal &&
      counted[kRevealing] + kRevealWithin <= index.history().end &&
      !index.disturbed(loaded, counted[kRevealing] + kRevealWithin))
    findings.report("the fourth over-scroll did not reveal the group", counted[kRevealing],
                    expectLine("settings.rows", {{"pane", kRootPane}}, 2));
}

} // namespace bm::sim::explore
