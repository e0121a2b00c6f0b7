// bmsim demo: the scenario of every feature (tests/scenarios/all-features.scn) played on one
// device and told as a story, then a table of which feature behaved.
#include "commands.h"

#include "generations.h"
#include "runner.h"
#include "scenario.h"
#include "simulated_device.h"

#include <cstdio>

namespace bm::sim {

// Planning and parsing both finish before the Runner is made, so bad input answers 2 with nothing
// played.
int demoCommand(bool keep) {
  const InstalledApps apps = stagedApps();
  std::vector<Command> commands;
  ScenarioPlan plan;
  try {
    plan = planScenario(readScenarioFile(BM_DEMO_SCENARIO), apps);
    // Parses the plan's text, not the file's, so the commands match the device that was planned.
    commands = parseScenario(plan.text, apps);
  } catch (const BadInput &error) {
    std::fprintf(stderr, "bmsim: %s\n", error.what());
    return 2;
  } catch (const ScenarioError &error) {
    std::fprintf(stderr, "bmsim: %s: %s\n", BM_DEMO_SCENARIO, error.what());
    return 2;
  }
  Runner runner(Narration::Story, keep);
  std::printf("Brightmantle on a simulated device at iOS %s: the Radio app, a background time of "
              "%s s.\n",
              plan.device.ios.c_str(), secondsText(plan.device.backgroundTime).c_str());
  runner.play(commands, true);
  // Leaves before the table, which would cover only part of the features; main answers
  // kInterrupted in place of this 1.
  if (interrupted())
    return 1;
  std::printf("\n%-84s %s\n", "Feature", "Behaved");
  bool all = true;
  for (const SectionResult &section : runner.sections()) {
    std::printf("%-84s %s\n", section.title.c_str(), section.held ? "yes" : "NO");
    // Goes on after a failure so that each section gets its row; one NO is enough to answer 1.
    all = all && section.held;
  }
  std::printf("\nTo see the device live in a browser: build/bin/bmsim serve, then open the "
              "address it prints.\n");
  return all ? 0 : 1;
}

} // namespace bm::sim
