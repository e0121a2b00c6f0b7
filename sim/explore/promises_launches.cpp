#include "promised.h"
#include "promises.h"

#include <algorithm>

namespace bm::sim::explore {

using platform::TimelineEvent;

namespace {

// How long a promised launch may take.
constexpr double kRelaunchWithin = 3, kBootLaunchWithin = 5;

} // namespace

namespace {

// Whether the application was in front as it exited: active since, and not sent back.
bool exitedInFront(const HistoryIndex &index, const std::string &app, double at) {
  bool front = false;
  for (size_t i : index.eventsOf(app)) {
    const TimelineEvent &event = index.events()[i];
    if (event.seconds >= at)
      break;
    if (event.name == "app.active")
      front = true;
    else if (event.name == "app.background" || event.name == "app.exit" ||
             event.name == "app.launch")
      front = false;
  }
  return front;
}

// Whether app was launched in the background after the exit at index: within seconds, and
// before it exited again (a later exit's relaunch is that exit's).
bool cameBackAfter(const HistoryIndex &index, const std::string &app, size_t exitAt,
                   double seconds) {
  const double at = index.events()[exitAt].seconds;
  for (size_t k : index.eventsOf(app)) {
    const TimelineEvent &event = index.events()[k];
    if (k <= exitAt)
      continue;
    if (event.seconds > at + seconds || event.name == "app.exit")
      return false;
    if (event.name == "app.launch" && event.field("mode") == "background")
      return true;
  }
  return false;
}

} // namespace

// From iOS 6, an application comes back in the background after every exit while its relaunch
// switch is on, and never while it is off.
void relaunchAfterEveryExit(const HistoryIndex &index, Findings &findings) {
  if (!hasLaunchControl(index.history().device.coreFoundation))
    return;
  for (size_t i : index.named("app.exit")) {
    const TimelineEvent &exit = index.events()[i];
    const std::string app = exit.field("id");
    const double at = exit.seconds;
    const std::string key = "BMAutoRelaunchEnable-" + app;
    const auto relaunch = index.settings().over(key, at - kSlack, at + kSlack);
    if (app == kSpringBoard || !relaunch || at + kRelaunchWithin > index.history().end ||
        index.disturbed(at - kSlack, at + kRelaunchWithin))
      continue;
    const bool on = isOn(*relaunch);
    findings.judged(
        {{"BMAutoRelaunchEnable-", on ? "on" : "off"},
         {"the exit", exitedInFront(index, app, at) ? "in front" : "in the background"}});
    const bool cameBack = cameBackAfter(index, app, i, kRelaunchWithin);
    if (!on) {
      if (cameBack)
        findings.report(app + " (BMAutoRelaunchEnable- off) exited and was launched again in the "
                              "background",
                        at, expectNoLine("app.launch", {{"id", app}, {"mode", "background"}}, 3));
      continue;
    }
    // A launch of the walk's about the time of the exit or after it may stand for the relaunch;
    // not one whose launch came before the exit (it was spent on the process that exited).
    bool launchedByWalk = false;
    for (const Step &step : index.steps())
      if (isStep(step, Verb::Launch, app) && step.ended >= at - kSlack &&
          step.began <= at + kRelaunchWithin &&
          !(step.began <= at && index.launchedBefore(app, at) >= step.began - kStamps))
        launchedByWalk = true;
    if (!launchedByWalk && !cameBack)
      findings.report(app + " (BMAutoRelaunchEnable- on) exited and did not come back in the "
                            "background",
                      at, expectLine("app.launch", {{"id", app}, {"mode", "background"}}, 3));
  }
}

// From iOS 6, an application is launched in the background at every boot while its start-up
// switch is on, and not while it is off.
void launchAfterEveryBoot(const HistoryIndex &index, Findings &findings) {
  if (!hasLaunchControl(index.history().device.coreFoundation))
    return;
  const std::vector<Step> &steps = index.steps();
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step &reboot = steps[i];
    if (reboot.command.verb != Verb::Reboot)
      continue;
    const double booted = index.bootOf(i);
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
    std::vector<std::string> apps = index.switchedApps("BMStartUpEnable-");
    for (const std::string &app : index.appsSeen())
      if (app != kSpringBoard && std::find(apps.begin(), apps.end(), app) == apps.end())
        apps.push_back(app);
    for (const std::string &app : apps) {
      const auto startUp =
          index.settings().over("BMStartUpEnable-" + app, reboot.began - kSlack, booted + kSlack);
      if (!startUp)
        continue;
      const bool on = isOn(*startUp);
      findings.judged({{"BMStartUpEnable-", on ? "on" : "off"}});
      const bool launched = index.launchedInBackground(app, booted, kBootLaunchWithin);
      if (on && !launched)
        findings.report(app + " (BMStartUpEnable- on) was not launched in the background at boot",
                        booted, expectLine("app.launch", {{"id", app}, {"mode", "background"}}, 5));
      else if (!on && launched)
        findings.report(app + " (BMStartUpEnable- off) was launched in the background at boot",
                        booted,
                        expectNoLine("app.launch", {{"id", app}, {"mode", "background"}}, 5));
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
    if (index.disturbed(exit.seconds - kSlack, exit.seconds))
      continue;
    findings.judged({});
    if (!explained)
      findings.report(app + " ended though the walk did not end it", exit.seconds,
                      expectNoLine("app.exit", {{"id", app}}, 1));
  }
}

} // namespace bm::sim::explore
