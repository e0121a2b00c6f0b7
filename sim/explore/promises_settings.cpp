#include "promised.h"
#include "promises.h"

namespace bm::sim::explore {

using platform::TimelineEvent;

namespace {

constexpr double kRevealWithin = 2; // how long the group may take to appear

} // namespace

// The root pane's hidden group appears at the fourth over-scroll past its threshold since the
// pane was opened, not before, and then within a moment. Each open loads the pane anew; the
// over-scrolls after it act on that pane in order; a device that went to sleep meanwhile stood
// the Settings app still. The Settings app answers each settings line in turn (settings.done)
// after what the line made it do, so its events belong to the first line not answered before
// them: on the device's clock the lines after that one may have begun at the same moment.
// Rows of other panes of the same class (made to find a control) and the group's rows on their
// way, one at a time, are not loads.
void hiddenGroupAtFourthOverscroll(const HistoryIndex &index, Findings &findings) {
  constexpr size_t kNone = size_t(-1);
  const std::vector<Step> &steps = index.steps();
  size_t opened = kNone; // the step that opened the pane shown, while its process lives
  bool revealed = false;
  bool front = false;
  std::vector<double> counted; // the ends of counted over-scrolls since the open
  size_t next = 0;             // the next step to follow
  // Follows the steps before the one numbered until.
  auto followUntil = [&](size_t until) {
    for (; next < until; ++next) {
      const Step &step = steps[next];
      if (isStep(step, Verb::Settings, "open")) {
        const bool root =
            step.command.arguments.size() < 2 || step.command.arguments[1] == kRootPane;
        opened = root ? next : kNone;
        revealed = false;
        counted.clear();
      } else if (opened != kNone && isStep(step, Verb::Settings, "overscroll") &&
                 step.command.points > kOverscrollThreshold) {
        counted.push_back(step.ended);
        if (counted.size() <= kOverscrollsToReveal &&
            step.ended + kRevealWithin <= index.history().end)
          findings.judged(
              {{"over-scroll",
                counted.size() < kOverscrollsToReveal ? "before the fourth" : "the fourth"}});
      }
    }
  };
  for (size_t at = 0; at < index.events().size(); ++at) {
    const TimelineEvent &event = index.events()[at];
    const size_t answering = index.answering(at);
    followUntil(answering);
    if (event.field("id") == kSettingsApp &&
        (event.name == "app.active" || event.name == "app.background" ||
         event.name == "app.launch" || event.name == "app.exit")) {
      front = event.name == "app.active";
      if (event.name == "app.exit")
        opened = kNone; // its pane is gone with its process
      continue;
    }
    if (event.name != "settings.rows" || event.field("pane") != kRootPane ||
        ("," + event.field("keys") + ",").find("," + std::string(kHiddenKey) + ",") ==
            std::string::npos)
      continue;
    // The line being answered, once it was sent: a drag's line began before what it made the
    // pane do, though their stamps may disagree by a moment.
    if (answering < steps.size() && steps[answering].began <= event.seconds + kStamps)
      followUntil(answering + 1);
    if (!revealed && opened != kNone && counted.size() < kOverscrollsToReveal &&
        !index.disturbed(steps[opened].began, event.seconds))
      findings.report(
          "the hidden group appeared after " + std::to_string(counted.size()) + " over-scroll(s)",
          event.seconds,
          expectNoLine("settings.rows", {{"pane", kRootPane}, {"count", event.field("count")}}, 1));
    revealed = true;
  }
  // The fourth over-scroll of a pane in front, and nothing came.
  followUntil(steps.size());
  constexpr size_t kRevealing = kOverscrollsToReveal - 1;
  if (!revealed && front && opened != kNone && counted.size() >= kOverscrollsToReveal &&
      counted[kRevealing] + kRevealWithin <= index.history().end &&
      !index.disturbed(steps[opened].began, counted[kRevealing] + kRevealWithin) &&
      !index.sleptWithin(steps[opened].began, counted[kRevealing] + kRevealWithin))
    findings.report("the fourth over-scroll did not reveal the group", counted[kRevealing],
                    expectLine("settings.rows", {{"pane", kRootPane}}, 2));
}

} // namespace bm::sim::explore
