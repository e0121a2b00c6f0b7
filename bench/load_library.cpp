// The library's load in each of its four hosts (backboardd, SpringBoard, MobileSafari, Chrome):
// the time from the loader's open of the library to the end of its initializer, as the loader
// measures it (platform/injection.cpp), and the host's settled resident memory with the library
// less the same host's on a device without it. Prints one table row per host: the medians of the
// boots, their spread beside them.
//
//   build/bin/load_library [--quick]      (5 boots of each device, 1 with --quick)
#include "bm/injection.h"
#include "load.h"
#include "table.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace bm;

namespace {

struct Host {
  const char *name;   // as the timeline names the process
  const char *path;   // its executable on the device
  const char *bundle; // launched by SpringBoard when not empty
};
constexpr Host kHosts[] = {
    {"backboardd", load::kBackboardd, ""},
    {"SpringBoard", load::kSpringBoard, ""},
    {"MobileSafari", "/Applications/MobileSafari.app/MobileSafari", "com.apple.mobilesafari"},
    {"Chrome", "/Applications/Chrome.app/Chrome", "com.google.chrome.ios"},
};

struct Boot {
  std::map<std::string, long> micros, added, resident;
};

// Boots a device, with the library or without, launches both browsers, and reads each host's
// load and, once it has settled, its resident memory.
Boot boot(bool tweak) {
  sim::DeviceOptions options;
  options.tweak = tweak;
  sim::SimDevice device(options, false);
  sim::DeviceTimeline timeline;
  for (const Host &host : kHosts)
    if (*host.bundle)
      device.control(std::string("launch ") + host.bundle);
  Boot result;
  auto launched = [&] {
    int launches = 0, loads = 0;
    for (const auto &event : timeline.events()) {
      launches += event.name == "app.launch";
      loads += event.name == "injection.load";
    }
    return launches >= 2 && (!tweak || loads >= 4);
  };
  if (!timeline.readUntil(launched, 30)) {
    for (const auto &event : timeline.events())
      std::fprintf(stderr, "%s %s\n", event.process.c_str(), event.name.c_str());
    throw std::runtime_error("the hosts did not all start");
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (const auto &event : timeline.events())
    if (event.name == "injection.load" && event.field("library").ends_with("/Brightmantle.dylib")) {
      result.micros[event.process] = std::stol(event.field("micros"));
      result.added[event.process] = std::stol(event.field("added"));
    }
  for (const Host &host : kHosts)
    result.resident[host.name] = load::residentKiB(load::processAt(device.root(), host.path));
  device.checkSystem();
  return result;
}

// This program again, as one boot: a process talks to one device in its life.
Boot bootAside(bool tweak) {
  int pipe[2];
  if (::pipe(pipe))
    throw std::runtime_error("no pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe[1], 1);
    ::close(pipe[0]);
    ::execl("/proc/self/exe", "load_library", tweak ? "--boot=with" : "--boot=without", nullptr);
    ::_exit(127);
  }
  ::close(pipe[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, n);
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(std::string("a boot ") + (tweak ? "with" : "without") +
                             " the library failed");
  Boot result;
  std::istringstream lines(text);
  std::string host;
  long micros, added, resident;
  while (lines >> host >> micros >> added >> resident) {
    if (micros >= 0) {
      result.micros[host] = micros;
      result.added[host] = added;
    }
    result.resident[host] = resident;
  }
  return result;
}

} // namespace

int main(int argc, char **argv) {
  const bool quick = bench::takeQuick(argc, argv);
  if (argc == 2 && std::string_view(argv[1]).starts_with("--boot=")) {
    sim::watchInterruptions();
    try {
      const Boot result = boot(std::string_view(argv[1]) == "--boot=with");
      for (const Host &host : kHosts) {
        auto micros = result.micros.find(host.name);
        std::printf("%s %ld %ld %ld\n", host.name,
                    micros == result.micros.end() ? -1 : micros->second,
                    micros == result.micros.end() ? 0 : result.added.at(host.name),
                    result.resident.at(host.name));
      }
      return 0;
    } catch (const std::exception &error) {
      std::fprintf(stderr, "load_library: %s\n", error.what());
      return 1;
    }
  }
  return load::runLoad("load_library", [&] {
    ::setenv(platform::kInjectionReportVariable, "1", 1);
    const int boots = quick ? 1 : 5;
    // Each host's figures over the boots, judged on their medians: the load's time, and the
    // settled resident memory with the library less that of the same host without it.
    std::map<std::string, std::vector<double>> micros, extra, without;
    for (int i = 0; i < boots; ++i) {
      const Boot with = bootAside(true), plain = bootAside(false);
      for (const Host &host : kHosts) {
        if (!with.micros.count(host.name))
          throw std::runtime_error(std::string(host.name) + " did not report the library's load");
        micros[host.name].push_back(with.micros.at(host.name));
        extra[host.name].push_back(with.resident.at(host.name) - plain.resident.at(host.name));
        without[host.name].push_back(plain.resident.at(host.name));
      }
    }
    for (const Host &host : kHosts) {
      const bench::Sample load = bench::Sample::of(micros[host.name]);
      const bench::Sample kib = bench::Sample::of(extra[host.name]);
      const double plain = bench::Sample::of(without[host.name]);
      const double ms = load / 1e3;
      bench::row(std::string("library load in ") + host.name,
                 bench::amount(ms, "ms") + ", " + (kib >= 0 ? "+" : "") + bench::amount(kib, "KiB"),
                 bench::amount(plain, "KiB") + " host without it",
                 (kib >= 0 ? "+" : "") + bench::amount(100.0 * kib / plain, "%"),
                 "<= 2 ms, <= 1 MiB", bench::verdict(ms <= 2 && kib <= 1024),
                 bench::spread(load, "ms", 1e-3) + "; " + bench::spread(kib, "KiB"));
    }
    return 0;
  });
}
