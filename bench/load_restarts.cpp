// backboardd and SpringBoard restarted while messages flow: in each of ROUNDS rounds a burst of
// banner requests from Hostile is on its way to SpringBoard's "Brightmantle.datasource" while
// backboardd restarts, and another while SpringBoard restarts. Judged by what the receivers
// recorded: after each restart the next request gives exactly one banner, and after a backboardd
// restart the new backboardd records the Radio's background task (kept running by the library)
// once. The burst sent while backboardd restarts arrives whole; of the burst sent while
// SpringBoard restarts, those queued at SpringBoard when it ended go with it, as on the device;
// Hostile plays Safari compromised, and Safari ends with SpringBoard, so what it sends afterwards
// is no longer Safari's and is dropped like any other process's request. The requests that gave
// banners are therefore the burst's first ones, with at most a queue's worth (and the one being
// handled) missing among them. No request gives two banners.
//
//   build/bin/load_restarts [ROUNDS]      (20 unless given)
#include "load.h"

#include "bm/process.h"
#include "objc/bridge.h"

#include <mach/port.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>

using namespace bm;

namespace {

constexpr const char *kUsage = "load_restarts [ROUNDS]";
constexpr const char *kPrefix = "Opened http://load.example/";
// A burst lasts about a second; each restart comes once its first banners showed.
constexpr long kBurst = 2000;
constexpr const char *kRadio = "com.example.radio";
// The messages a port holds before its senders wait.
constexpr long kQueued = MACH_PORT_QLIMIT_DEFAULT;

std::unique_ptr<load::Child> hostile(const sim::SimDevice &device, const std::string &path,
                                     long times, long first) {
  return load::Child::hostile(
      device.root(),
      {"Brightmantle.datasource", "0", "as=com.apple.mobilesafari",
       "times=" + std::to_string(times), "numbered=" + std::to_string(first), "archive",
       "bundleIdentifier=string:com.apple.mobilesafari", "URL=url:http://load.example/" + path});
}

// The banners of each request path ("flow/N", "after/N") from event index from on.
std::map<std::string, long> banners(const sim::DeviceTimeline &timeline, size_t from = 0) {
  std::map<std::string, long> seen;
  for (size_t i = from; i < timeline.events().size(); ++i) {
    const auto &event = timeline.events()[i];
    const std::string message = event.field("message");
    if (event.name == "banner" && message.starts_with(kPrefix))
      ++seen[message.substr(std::string(kPrefix).size())];
  }
  return seen;
}

// The Radio's background tasks that backboardd itself recorded, from event index from on.
long radioAssertions(const sim::DeviceTimeline &timeline, size_t from) {
  long count = 0;
  for (size_t i = from; i < timeline.events().size(); ++i) {
    const auto &event = timeline.events()[i];
    count += event.name == "app.assertion" && event.process == "backboardd" &&
             event.field("id") == kRadio;
  }
  return count;
}

// What became of one burst: sent as Hostile counted its successful sends, delivered as
// SpringBoard's banners show.
struct Burst {
  long sent = 0, delivered = 0, doubled = 0;
  long missedAmongFirst = 0; // requests not delivered before the last one that was
};

int run(long rounds) {
  sim::SimDevice device({}, false);
  sim::DeviceTimeline timeline;
  device.settings("set BMEnable-" + std::string(kRadio) + " true");
  auto startRadio = [&] {
    const size_t from = timeline.events().size();
    device.control(std::string("launch ") + kRadio);
    device.control("home");
    if (!timeline.readUntil([&] { return radioAssertions(timeline, from) > 0; }, 15))
      throw std::runtime_error("backboardd recorded no background task of the Radio");
  };
  timeline.read();
  startRadio();
  load::startSafari(device, timeline);

  long marker = 0, markersOnce = 0, markersLost = 0, markersDoubled = 0;
  long tasksOnce = 0, tasksOther = 0, bursts = 0;
  // A request sent now gives exactly one banner.
  auto checkNext = [&] {
    const std::string path = "after/" + std::to_string(marker);
    auto sender = hostile(device, "after/{n}", 1, marker++);
    if (sender->wait(30) != 0)
      throw std::runtime_error("a request after a restart could not be sent");
    timeline.readUntil([&] { return banners(timeline).contains(path); }, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    timeline.read();
    const long seen = banners(timeline)[path];
    markersOnce += seen == 1;
    markersLost += seen == 0;
    markersDoubled += seen > 1;
  };
  // A burst under way while restart() runs; no other Hostile sends meanwhile, so the burst's
  // own report is the one "hostile.send" after its start.
  auto burst = [&](const std::function<void()> &restart) {
    const long first = kBurst * bursts++;
    timeline.read();
    const size_t start = timeline.events().size();
    auto sender = hostile(device, "flow/{n}", kBurst, first);
    timeline.readUntil(
        [&] { return banners(timeline).contains("flow/" + std::to_string(first + 20)); }, 15);
    restart();
    if (sender->wait(60) != 0)
      throw std::runtime_error("a burst's sender did not end");
    Burst result;
    long lastDelivered = first - 1;
    auto lastArrival = std::chrono::steady_clock::now();
    auto count = [&] {
      result.delivered = result.doubled = 0;
      for (const auto &[path, seen] : banners(timeline)) {
        if (!path.starts_with("flow/"))
          continue;
        const long n = std::atol(path.c_str() + 5);
        if (n >= first && n < first + kBurst) {
          ++result.delivered;
          result.doubled += seen > 1;
          lastDelivered = std::max(lastDelivered, n);
        }
      }
    };
    timeline.readUntil(
        [&] {
          const auto &events = timeline.events();
          for (size_t i = start; i < events.size(); ++i)
            if (events[i].name == "hostile.send")
              result.sent = std::atol(events[i].field("sent").c_str());
          const long before = result.delivered;
          count();
          // All arrived, or none for a while: those still missing went with SpringBoard.
          if (result.delivered != before)
            lastArrival = std::chrono::steady_clock::now();
          return result.sent > 0 &&
                 (result.delivered >= result.sent ||
                  std::chrono::steady_clock::now() - lastArrival > std::chrono::seconds(1));
        },
        15);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // a double comes right behind
    timeline.read();
    count();
    result.missedAmongFirst = lastDelivered - first + 1 - result.delivered;
    return result;
  };

  long wholeBursts = 0, boundedBursts = 0, burstsDoubled = 0;
  long sentAll = 0, deliveredAll = 0, goneAll = 0, mostGone = 0;
  auto tally = [&](const Burst &b) {
    sentAll += b.sent;
    deliveredAll += b.delivered;
    goneAll += b.sent - b.delivered;
    mostGone = std::max(mostGone, b.sent - b.delivered);
    burstsDoubled += b.doubled > 0;
  };
  for (long round = 0; round < rounds && !sim::interrupted(); ++round) {
    timeline.read();
    size_t from = timeline.events().size();
    const Burst duringBackboardd = burst([&] { device.restart("backboardd"); });
    tally(duringBackboardd);
    wholeBursts += duringBackboardd.sent == kBurst && duringBackboardd.delivered == kBurst;
    timeline.readUntil([&] { return radioAssertions(timeline, from) > 0; }, 15);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    timeline.read();
    const long recorded = radioAssertions(timeline, from);
    tasksOnce += recorded == 1;
    tasksOther += recorded != 1;
    checkNext();

    const Burst duringSpringBoard = burst([&] { device.restart("SpringBoard"); });
    tally(duringSpringBoard);
    // Those queued at SpringBoard's port when it ended, and the one it was handling.
    boundedBursts += duringSpringBoard.missedAmongFirst <= kQueued + 1;
    // The applications ended with SpringBoard.
    load::startSafari(device, timeline);
    checkNext();
    startRadio();
    device.checkSystem();
  }

  std::printf("load_restarts: %ld rounds, backboardd and SpringBoard restarted in each\n", rounds);
  load::figure("restarts", 2 * rounds);
  load::figure("requests after a restart", marker);
  load::figure("  delivered exactly once", markersOnce);
  load::figure("  lost", markersLost);
  load::figure("  doubled", markersDoubled);
  load::figure("Radio's task recorded by the new backboardd once", tasksOnce);
  load::figure("  not once", tasksOther);
  load::figure("burst requests sent (KERN_SUCCESS)", sentAll);
  load::figure("  delivered", deliveredAll);
  load::figure("  gone with an ended SpringBoard", goneAll);
  load::figure("  most gone in one restart", mostGone);
  load::figure("bursts during a backboardd restart arriving whole", wholeBursts);
  load::figure("bursts during a SpringBoard restart within a queue's loss", boundedBursts);
  load::figure("bursts with a request delivered twice", burstsDoubled);
  return markersOnce == marker && tasksOnce == rounds && wholeBursts == rounds &&
                 boundedBursts == rounds && burstsDoubled == 0
             ? 0
             : 1;
}

} // namespace

int main(int argc, char **argv, char **envp) {
  const long rounds = load::countArgument(argc, argv, 1, 20, kUsage);
  load::startClock();
  platform::startPlatformProcess(argc, argv, envp);
  objc::AutoreleasePool pool;
  return load::runLoad("load_restarts", [&] { return run(rounds); });
}
