// backboardd and SpringBoard restarted while messages flow: in each of ROUNDS rounds a burst of
// banner requests from Hostile is on its way to SpringBoard's "Brightmantle.datasource" while
// backboardd restarts, and another while SpringBoard restarts. After each restart the next
// message must be delivered exactly once: a request sent then gives one banner, and after a
// backboardd restart the Radio (kept running by the library) takes its background task from the
// new backboardd once. No request of any burst may give two banners; those queued at SpringBoard
// when it ended go with it, as on the device.
//
//   build/bin/load_restarts [ROUNDS]      (20 unless given)
#include "load.h"

#include "bm/process.h"
#include "objc/bridge.h"

#include <cstdio>
#include <map>
#include <thread>

using namespace bm;

namespace {

constexpr const char *kUsage = "load_restarts [ROUNDS]";
constexpr const char *kPrefix = "Opened http://load.example/";
// A burst lasts about a second; each restart comes once its first banners showed.
constexpr long kBurst = 2000;
constexpr const char *kRadio = "com.example.radio";

std::unique_ptr<load::Child> hostile(const sim::SimDevice &device, const std::string &path,
                                     long times, long first) {
  return std::make_unique<load::Child>(
      std::vector<std::string>{
          device.root().string() + "/Applications/Hostile.app/Hostile", "Brightmantle.datasource",
          "0", "times=" + std::to_string(times), "numbered=" + std::to_string(first), "archive",
          "bundleIdentifier=string:com.apple.mobilesafari", "URL=url:http://load.example/" + path},
      device.root());
}

// The banners of each request path ("flow/N", "after/N") from event index from on.
std::map<std::string, long> banners(const load::Timeline &timeline, size_t from = 0) {
  std::map<std::string, long> seen;
  for (size_t i = from; i < timeline.events().size(); ++i) {
    const auto &event = timeline.events()[i];
    const std::string message = event.field("message");
    if (event.name == "banner" && message.starts_with(kPrefix))
      ++seen[message.substr(std::string(kPrefix).size())];
  }
  return seen;
}

long taskBegins(const load::Timeline &timeline, size_t from) {
  long count = 0;
  for (size_t i = from; i < timeline.events().size(); ++i)
    count +=
        timeline.events()[i].name == "app.task.begin" && timeline.events()[i].field("id") == kRadio;
  return count;
}

int run(long rounds) {
  sim::SimDevice device({}, false);
  load::Timeline timeline;
  device.settings("set BMEnable-" + std::string(kRadio) + " true");
  auto startRadio = [&] {
    const size_t from = timeline.events().size();
    device.control(std::string("launch ") + kRadio);
    device.control("home");
    if (!timeline.waitUntil([&] { return taskBegins(timeline, from) > 0; }, 15))
      throw std::runtime_error("the Radio did not begin its background task");
  };
  timeline.poll();
  startRadio();

  long marker = 0, markersOnce = 0, markersLost = 0, markersDoubled = 0;
  long tasksOnce = 0, tasksOther = 0, flowSent = 0, bursts = 0;
  // A request sent now gives exactly one banner.
  auto checkNext = [&] {
    const std::string path = "after/" + std::to_string(marker);
    auto sender = hostile(device, "after/{n}", 1, marker++);
    if (sender->wait(30) != 0)
      throw std::runtime_error("a request after a restart could not be sent");
    timeline.waitUntil([&] { return banners(timeline).contains(path); }, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    timeline.poll();
    const long seen = banners(timeline)[path];
    markersOnce += seen == 1;
    markersLost += seen == 0;
    markersDoubled += seen > 1;
  };
  std::vector<std::unique_ptr<load::Child>> flows;
  auto flow = [&] {
    const long first = kBurst * bursts++;
    flows.push_back(hostile(device, "flow/{n}", kBurst, first));
    timeline.waitUntil(
        [&] {
          const auto seen = banners(timeline);
          return seen.contains("flow/" + std::to_string(first + 20));
        },
        15);
  };

  for (long round = 0; round < rounds && !sim::interrupted(); ++round) {
    flow();
    timeline.poll();
    size_t from = timeline.events().size();
    device.restart("backboardd");
    timeline.waitUntil([&] { return taskBegins(timeline, from) > 0; }, 15);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    timeline.poll();
    const long begins = taskBegins(timeline, from);
    tasksOnce += begins == 1;
    tasksOther += begins != 1;
    checkNext();

    flow();
    device.restart("SpringBoard");
    checkNext();
    startRadio(); // the applications ended with SpringBoard
    device.checkSystem();
  }
  for (auto &sender : flows)
    sender->wait(30);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  timeline.poll();
  long flowDelivered = 0, flowDoubled = 0;
  for (const auto &[path, seen] : banners(timeline))
    if (path.starts_with("flow/")) {
      ++flowDelivered;
      flowDoubled += seen > 1;
    }
  for (const auto &event : timeline.events())
    if (event.name == "hostile.send" && event.field("id") == "0")
      flowSent += std::atol(event.field("sent").c_str());
  flowSent -= marker; // the requests after the restarts are counted on their own

  std::printf("load_restarts: %ld rounds, backboardd and SpringBoard restarted in each\n", rounds);
  load::figure("restarts", 2 * rounds);
  load::figure("requests after a restart", marker);
  load::figure("  delivered exactly once", markersOnce);
  load::figure("  lost", markersLost);
  load::figure("  doubled", markersDoubled);
  load::figure("Radio's task from new backboardd once", tasksOnce);
  load::figure("  not once", tasksOther);
  load::figure("burst requests sent (KERN_SUCCESS)", flowSent);
  load::figure("  delivered", flowDelivered);
  load::figure("  doubled", flowDoubled);
  load::figure("  gone with an ended SpringBoard", flowSent - flowDelivered);
  return markersOnce == marker && tasksOnce == rounds && flowDoubled == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv, char **envp) {
  const long rounds = load::countArgument(argc, argv, 1, 20, kUsage);
  platform::startTestProcess(argc, argv, envp);
  objc::AutoreleasePool pool;
  return load::runLoad("load_restarts", [&] { return run(rounds); });
}
