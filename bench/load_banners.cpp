// Banner requests in a burst: SENDERS copies of Hostile, a sandboxed app of the device, send
// REQUESTS requests between them to SpringBoard's "Brightmantle.datasource" at once, each with a
// URL of its own. Every send must succeed (a sender waits while the queue is full), every request
// must give exactly one banner, and SpringBoard's resident memory after the burst must stay
// within a small bound of before.
//
//   build/bin/load_banners [REQUESTS] [SENDERS]      (10000 from 4 unless given)
#include "load.h"
#include "table.h"

#include "bm/process.h"
#include "objc/bridge.h"

#include <cstdio>
#include <map>
#include <set>
#include <thread>

using namespace bm;

namespace {

constexpr const char *kUsage = "load_banners [REQUESTS] [SENDERS]";
constexpr const char *kPrefix = "Opened http://load.example/";
// SpringBoard may keep this much more after the burst than before: caches that a burst warms,
// never a share of what went through.
constexpr long kMemoryBoundKiB = 4096;

// Hostile as Safari compromised: the requests carry Safari's audit token and name it.
std::unique_ptr<load::Child> sender(const sim::SimDevice &device, int sender, long count,
                                    long first) {
  return load::Child::hostile(
      device.root(), {"Brightmantle.datasource", "0", "as=com.apple.mobilesafari",
                      "times=" + std::to_string(count), "numbered=" + std::to_string(first),
                      "archive", "bundleIdentifier=string:com.apple.mobilesafari",
                      "URL=url:http://load.example/s" + std::to_string(sender) + "/{n}"});
}

int run(long requests, long senders) {
  sim::SimDevice device({}, false);
  sim::DeviceTimeline timeline;
  const pid_t springBoard = load::processAt(device.root(), load::kSpringBoard);
  load::startSafari(device, timeline);

  // One request first, so that what the first banner sets up once is in "before".
  {
    auto warm = sender(device, 0, 1, 0);
    if (warm->wait(30) != 0)
      throw std::runtime_error("the first request could not be sent");
    const std::string wanted = std::string(kPrefix) + "s0/0";
    if (!timeline.readUntil(
            [&] {
              for (const auto &event : timeline.events())
                if (event.name == "banner" && event.field("message") == wanted)
                  return true;
              return false;
            },
            30))
      throw std::runtime_error("the first request gave no banner");
  }
  const size_t from = timeline.events().size();
  const long before = load::residentKiB(springBoard);

  const auto burstStart = std::chrono::steady_clock::now();
  auto burstEnd = burstStart;
  std::vector<std::unique_ptr<load::Child>> children;
  std::map<std::string, long> expected; // "sS/N" of each request
  for (long s = 1, first = 0; s <= senders; ++s) {
    const long count = requests / senders + (s <= requests % senders ? 1 : 0);
    for (long n = first; n < first + count; ++n)
      expected["s" + std::to_string(s) + "/" + std::to_string(n)] = 0;
    children.push_back(sender(device, static_cast<int>(s), count, first));
    first += count;
  }
  long failedSenders = 0;
  for (auto &child : children)
    if (child->wait(60 + requests / 20.0) != 0)
      ++failedSenders;

  // Every banner, and every sender's report, counted once it arrived; SpringBoard still works
  // through its queue after the last send.
  long sent = 0, reports = 0, banners = 0, strays = 0;
  auto count = [&] {
    sent = reports = banners = strays = 0;
    for (auto &[key, seen] : expected)
      seen = 0;
    for (size_t i = from; i < timeline.events().size(); ++i) {
      const auto &event = timeline.events()[i];
      if (event.name == "hostile.send") {
        ++reports;
        if (event.field("result") == "ok")
          sent += std::stol(event.field("sent"));
      } else if (event.name == "banner") {
        ++banners;
        const std::string message = event.field("message");
        auto found = message.starts_with(kPrefix)
                         ? expected.find(message.substr(std::string(kPrefix).size()))
                         : expected.end();
        if (found == expected.end())
          ++strays;
        else
          ++found->second;
      }
    }
    return reports == senders && banners >= requests;
  };
  size_t seenEvents = 0;
  auto lastGrowth = std::chrono::steady_clock::now();
  timeline.readUntil(
      [&] {
        if (count()) {
          burstEnd = std::chrono::steady_clock::now();
          return true;
        }
        if (timeline.events().size() != seenEvents) {
          seenEvents = timeline.events().size();
          lastGrowth = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - lastGrowth > std::chrono::seconds(10);
      },
      60 + requests / 20.0);
  // A banner shown twice would come soon after the first; look once more a moment later.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  timeline.read();
  count();
  const long after = load::residentKiB(springBoard);
  device.checkSystem();

  long lost = 0, doubled = 0;
  for (const auto &[key, seen] : expected) {
    lost += seen == 0;
    doubled += seen > 1;
  }
  std::printf("load_banners: %ld requests from %ld senders\n", requests, senders);
  load::figure("sent (KERN_SUCCESS)", sent);
  load::figure("senders failed", failedSenders);
  load::figure("answered (one banner each)", static_cast<long>(expected.size()) - lost - doubled);
  load::figure("lost", lost);
  load::figure("doubled", doubled);
  load::figure("other banners", strays);
  load::figure("SpringBoard resident before (KiB)", before);
  load::figure("SpringBoard resident after (KiB)", after);
  load::figure("SpringBoard resident growth (KiB)", after - before);
  const double seconds = std::chrono::duration<double>(burstEnd - burstStart).count();
  if (seconds > 0)
    bench::row("banners: requests SpringBoard handles per second (" + std::to_string(senders) +
                   " senders)",
               bench::amount(requests / seconds, "/s"), "-", "-", "-", "-");
  return sent == requests && failedSenders == 0 && lost == 0 && doubled == 0 && strays == 0 &&
                 (!load::kMemoryCounts || after - before <= kMemoryBoundKiB)
             ? 0
             : 1;
}

} // namespace

int main(int argc, char **argv, char **envp) {
  const long requests = load::countArgument(argc, argv, 1, 10000, kUsage);
  const long senders = load::countArgument(argc, argv, 2, 4, kUsage);
  load::startClock();
  platform::startPlatformProcess(argc, argv, envp);
  objc::AutoreleasePool pool;
  return load::runLoad("load_banners", [&] { return run(requests, senders); });
}
