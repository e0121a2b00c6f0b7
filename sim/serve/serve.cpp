/*
 * Runs the simulated device on the calling thread while an HTTP server on a thread of its own lets
 * pages watch and drive it. The optional scenario is parsed and the port bound before anything
 * boots. Timeline events then flow from the runner to the feed and the recorder, and once the file
 * has played, the pages' actions are played until the device ends.
 */
#include "serve.h"

#include "actions.h"
#include "device_description.h"
#include "feed.h"
#include "generations.h"
#include "page_server.h"
#include "recorder.h"
#include "runner.h"
#include "scenario.h"
#include "simulated_device.h"

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

namespace bm::sim {

// Returns 2 when the file or the port cannot be had, 1 on a device error, and otherwise the
// scenario's own status, which later actions leave as it is.
int serve(int port, const std::string &file, const std::string &recordings, bool keep) {
  std::vector<Command> commands;
  const InstalledApps apps = stagedApps();
  if (!file.empty()) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    // An empty file passes: inserting no characters fails text, not in.
    if (!in) {
      std::fprintf(stderr, "bmsim: %s: cannot be read\n", file.c_str());
      return 2;
    }
    try {
      // Sections not for the device's generation are left out, as bmsim run leaves them out.
      commands = parseScenario(planScenario(text.str(), apps).text, apps);
    } catch (const ScenarioError &error) {
      std::fprintf(stderr, "bmsim: %s: %s\n", file.c_str(), error.what());
      return 2;
    }
  }
  const std::optional<Command> boot = parseLine("device", 1, apps, {});
  // The front command must be a device line, since options are read from it; a scenario starting
  // with another verb gets the plain one.
  if (commands.empty() || commands.front().verb != Verb::Device)
    commands.insert(commands.begin(), *boot);
  const DeviceOptions options = commands.front().device;

  // Declared before the page, which holds references to all three, so they are destroyed after it.
  Feed feed;
  Actions actions(apps, options, !file.empty());
  Recorder recorder(feed, options, recordings);
  PageServer page(feed, actions, recorder, describeDevice(options, file));
  std::string why;
  const int bound = page.bind(port, why);
  if (bound < 0) {
    std::fprintf(stderr,
                 "bmsim: port %d on 127.0.0.1 cannot be had: %s; --port 0 picks a free one\n", port,
                 why.c_str());
    return 2;
  }
  page.start();
  std::printf("bmsim serve: the device is at http://127.0.0.1:%d/ (Ctrl-C ends it)\n", bound);
  std::fflush(stdout);

  int status = 0;
  {
    // The inner scope ends the runner before the feed and recorder its watcher refers to.
    Runner runner(Narration::Live, keep);
    runner.watch([&](const std::vector<platform::TimelineEvent> &fresh, DeviceClock clock) {
      feed.publish(fresh, clock);
      recorder.observed(fresh);
    });
    try {
      if (file.empty()) {
        runner.play(commands.front());
      } else {
        feed.tell("status", {{"file", file}, {"playing", true}});
        status = runner.play(commands);
        std::printf("%s: %s\n", file.c_str(), status == 0 ? "every expectation held" : "FAILED");
        feed.tell("status", {{"file", file}, {"playing", false}, {"held", status == 0}});
        actions.filePlayed();
      }
      std::fflush(stdout);
      if (runner.booted())
        actions.play(runner, [&recorder](const Command &command, double began, double ended) {
          recorder.played(command, began, ended);
        });
    } catch (const std::exception &error) {
      // An exception after an interrupt is an ordinary end and keeps the status.
      if (!interrupted()) {
        std::printf("bmsim serve: device error: %s\n", error.what());
        status = 1;
      }
    }
    page.stop();
    // Actions still waiting are not played.
    actions.endWaiting();
  }
  std::printf("bmsim serve: the device has ended\n");
  return status;
}

} // namespace bm::sim
