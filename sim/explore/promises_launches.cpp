#include "promises.h"

namespace bm::sim::explore {

using platform::TimelineEvent;

namespace {

// How long a promised launch may take.
constexpr double kRelaunchWithin = 3, kBootLaunchWithin = 5;

} // namespace

// From iOS 6, an application with relaunch on comes back in the background after every exit.
void relaunchAfterEveryExit(const HistoryIndex &index, Findings &findings) {
  if (!hasLaunchControl(index.history().device.coreFoundation))
    return;
  for (size_t i : index.named("app.exit")) {
    const TimelineEvent &exit = index.events()[i];
    const std::string app = exit.field("id");
    const double at = exit.seconds;
    if (at + kRelaunchWithin > index.history().end ||
        index.disturbed(at - kSlack, at + kRelaunchWithin) ||
        !index.settings().on("BMAutoRelaunchEnable-" + app, at - kSlack, at + kSlack))
      continue;
    // A launch of the walk's about the time of the exit or after it may stand for the relaunch;
    // not one whose launch came before the exit (it was spent on the process that exited).
    bool launchedByWalk = false;
    for (const Step &step : index.steps())
      if (isStep(step, Verb::Launch, app) && step.ended >= at - kSlack &&
          step.began <= at + kRelaunchWithin &&
          !(step.began <= at && index.launchedBefore(app, at) >= step.began - kStamps))
        launchedByWalk = true;
    if (launchedByWalk)
      continue;
    if (!index.launchedInBackground(app, at, kRelaunchWithin))
      findings.report(app + " (BMAutoRelaunchEnable- on) exited and did not come back in the "
                            "background",
                      at, expectLine("app.launch", {{"id", app}, {"mode", "background"}}, 3));
  }
}

// From iOS 6, an application with start-up on is launched in the background at every boot.
void launchAfterEveryBoot(const HistoryIndex &index, Findings &findings) {
  if (!hasLaunchControl(index.history().device.coreFoundation))
    return;
  const std::vector<Step> &steps = index.steps();
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step &reboot = steps[i];
    if (reboot.command.verb != Verb::Reboot)
      continue;
    const double booted = index.bootAfter(reboot.began);
    if (booted < 0 || booted + kBootLaunchWithin > index.history().end)
      continue;
    bool interrupted = false;
    for (size_t j = i + 1; j < steps.size(); ++j) {
      const Verb verb = steps[j].command.verb;
      if (steps[j].began <= booted + kBootLaunchWithin &&
          (verb == Verb::Restart || verb == Verb::Reboot || verb == Verb::Launch))
        interrupted = true;
    }
    if (interrupted)
      continue;
    for (const std::string &app : index.switchedApps("BMStartUpEnable-")) {
      if (index.settings().on("BMStartUpEnable-" + app, reboot.began - kSlack, booted + kSlack) &&
          !index.launchedInBackground(app, booted, kBootLaunchWithin))
        findings.report(app + " (BMStartUpEnable- on) was not launched in the background at boot",
                        booted, expectLine("app.launch", {{"id", app}, {"mode", "background"}}, 5));
    }
  }
}

// No application ends unless the walk ended it (a kill, a restart or a reboot) or the system
// killed it for not ending a task that ran out.
void appsEndOnlyWhenEnded(const HistoryIndex &index, Findings &findings) {
  for (size_t i : index.named("app.exit")) {
    const TimelineEvent &exit = index.events()[i];
    const std::string app = exit.field("id");
    const double launched = index.launchedBefore(app, exit.seconds);
    bool explained = false;
    for (const Step &step : index.steps())
      if (isStep(step, Verb::Kill, app) && step.began <= exit.seconds &&
          step.ended >= launched - kSlack)
        explained = true;
    for (size_t k : index.eventsOf(app)) {
      const TimelineEvent &event = index.events()[k];
      if (event.name == "app.kill" && event.seconds >= launched && event.seconds <= exit.seconds)
        explained = true;
    }
    if (!explained && !index.disturbed(exit.seconds - kSlack, exit.seconds))
      findings.report(app + " ended though the walk did not end it", exit.seconds,
                      expectNoLine("app.exit", {{"id", app}}, 1));
  }
}

} // namespace bm::sim::explore
