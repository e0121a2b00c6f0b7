// Settings written while the hosts read them: the Settings application stores WRITES values of
// PreventSleepTime, one after another, as its user would, each a new file renamed over the old
// one and a settings-changed notification; backboardd, SpringBoard, Safari and Chrome, each with
// the library, reload on every notification. LoadProbe.dylib, injected beside the library,
// reports what every read of the file gave. No read may be empty, torn or half-written: each has
// every key stored before the run and a value that was written, and each host's last read has the
// last value.
//
//   build/bin/load_settings [WRITES]      (1000 unless given)
#include "load.h"

#include "bm/host_protocol.h"
#include "bm/process.h"
#include "objc/bridge.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <thread>

using namespace bm;
namespace fs = std::filesystem;

namespace {

constexpr const char *kUsage = "load_settings [WRITES]";
const std::vector<std::string> kHosts{"backboardd", "SpringBoard", "MobileSafari", "Chrome"};
// Every global key that the Settings panes show, stored once before the run with its default.
const std::vector<std::pair<std::string, std::string>> kStored{{"Enabled", "true"},
                                                               {"PreventSleepTime", "10"},
                                                               {"Openable", "true"},
                                                               {"OpenTabBackgroundSafari", "true"},
                                                               {"OpenTabBackgroundChrome", "false"},
                                                               {"Notification", "true"},
                                                               {"AddToReadingList", "false"}};

// The value written n-th, within the row's bounds (10 to 600).
long written(long n) { return 11 + n % 589; }

void installProbe(const fs::path &root) {
  const fs::path folder = root / "Library/MobileSubstrate/DynamicLibraries";
  fs::copy_file(BM_LOAD_PROBE, folder / "LoadProbe.dylib", fs::copy_options::overwrite_existing);
  fs::copy_file(folder / "Brightmantle.plist", folder / "LoadProbe.plist",
                fs::copy_options::overwrite_existing);
}

size_t countNamed(const sim::DeviceTimeline &timeline, size_t from, const std::string &name,
                  const std::string &key = "") {
  size_t count = 0;
  for (size_t i = from; i < timeline.events().size(); ++i)
    count += timeline.events()[i].name == name &&
             (key.empty() || timeline.events()[i].field("key") == key);
  return count;
}

int run(long writes) {
  sim::DeviceOptions options;
  options.backgroundTime = 3600; // the browsers stay running in the background throughout
  sim::SimDevice device(options, false);
  sim::DeviceTimeline timeline;
  installProbe(device.root());
  device.restart("backboardd");
  device.restart("SpringBoard");
  device.control("launch com.apple.mobilesafari");
  device.control("launch com.google.chrome.ios");
  std::set<std::string> probed;
  if (!timeline.readUntil(
          [&] {
            for (const auto &event : timeline.events())
              if (event.name == "load.probe")
                probed.insert(event.process);
            return std::all_of(kHosts.begin(), kHosts.end(),
                               [&](const std::string &host) { return probed.contains(host); });
          },
          30))
    throw std::runtime_error("the probe did not load in every host");

  device.settings("open");
  for (const auto &[key, value] : kStored)
    device.settings("set " + key + " " + value);
  if (!timeline.readUntil([&] { return countNamed(timeline, 0, "settings.set") >= kStored.size(); },
                          30))
    throw std::runtime_error("the Settings application did not store the first values");
  // Reads before the run may have found the file without some keys yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  timeline.read();
  const size_t from = timeline.events().size();

  std::set<double> values{10};
  for (long n = 0; n < writes && !sim::interrupted(); ++n) {
    device.settings("set PreventSleepTime " + std::to_string(written(n)));
    values.insert(written(n));
    if (n % 50 == 0)
      timeline.read();
  }
  const std::string last = std::to_string(written(writes - 1));
  std::map<std::string, size_t> lastReadOf;
  const bool settled = timeline.readUntil(
      [&] {
        if (countNamed(timeline, from, "settings.set", "PreventSleepTime") < size_t(writes))
          return false;
        // The last write is the last settings.set; each host reads after it.
        size_t lastWrite = from;
        for (size_t i = from; i < timeline.events().size(); ++i)
          if (timeline.events()[i].name == "settings.set")
            lastWrite = i;
        std::set<std::string> current;
        for (size_t i = lastWrite; i < timeline.events().size(); ++i)
          if (timeline.events()[i].name == "load.read" &&
              std::strtod(timeline.events()[i].field("sleep").c_str(), nullptr) ==
                  std::strtod(last.c_str(), nullptr))
            current.insert(timeline.events()[i].process);
        return current.size() == kHosts.size();
      },
      60 + writes / 10.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  timeline.read();
  device.checkSystem();

  const long stored = static_cast<long>(countNamed(timeline, from, "settings.set"));
  std::map<std::string, long> readsBy;
  long reads = 0, empty = 0, incomplete = 0, foreign = 0;
  for (size_t i = from; i < timeline.events().size(); ++i) {
    const auto &event = timeline.events()[i];
    if (event.name != "load.read")
      continue;
    ++reads;
    ++readsBy[event.process];
    const std::string keys = event.field("keys");
    if (keys == "nil" || keys == "0")
      ++empty;
    else if (std::atol(keys.c_str()) < static_cast<long>(kStored.size()))
      ++incomplete;
    else if (!values.contains(std::strtod(event.field("sleep").c_str(), nullptr)))
      ++foreign;
  }
  std::printf("load_settings: %ld writes through the Settings application\n", writes);
  load::figure("writes stored (settings.set)", stored);
  load::figure("reads by the four hosts", reads);
  for (const std::string &host : kHosts)
    load::figure(("  of them by " + host).c_str(), readsBy[host]);
  load::figure("empty or unreadable", empty);
  load::figure("missing keys (torn)", incomplete);
  load::figure("a value never written", foreign);
  load::figure("every host read the last value", settled ? "yes" : "no");
  return stored == writes && empty == 0 && incomplete == 0 && foreign == 0 && settled ? 0 : 1;
}

} // namespace

int main(int argc, char **argv, char **envp) {
  const long writes = load::countArgument(argc, argv, 1, 1000, kUsage);
  load::startClock();
  platform::startPlatformProcess(argc, argv, envp);
  objc::AutoreleasePool pool;
  return load::runLoad("load_settings", [&] { return run(writes); });
}
