// The library's load in each of its four hosts (backboardd, SpringBoard, MobileSafari, Chrome):
// the time from the loader's open of the library to the end of its initializer, as the loader
// measures it (platform/injection.cpp), and the host's settled resident memory with the library
// less the same host's on a device without it. Each round boots three devices in turn: with the
// library, without it, and without it but with LoadBaseline.dylib (bench/load_baseline.cpp)
// injected in its place, which makes the same calls to the device at load that the library makes
// and, in MobileSafari, compiles the pasteboard watch's expression on a worker as the watch does.
// Prints one table row per host (the medians of the rounds, their spread beside them), where
// MobileSafari's memory is taken against its baseline's: what the library itself keeps; a row
// for what the baseline adds to MobileSafari; and one per host for the load's calls alone.
//
//   build/bin/load_library [--quick] [--library=PATH]
//       (5 rounds, 1 with --quick; --library loads another build of the library on the boots with
//       it)
#include "bm/injection.h"
#include "bm/system_names.h"
#include "load.h"
#include "table.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace bm;
namespace fs = std::filesystem;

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
  // The library's load (or, on a baseline boot, its calls' time as LoadBaseline reports it).
  std::map<std::string, long> micros, added, resident;
};

enum class Kind { with, without, baseline };
constexpr const char *kKinds[] = {"with", "without", "baseline"};

// Puts LoadBaseline.dylib on the device, for the library's four hosts.
void installBaseline(const fs::path &root) {
  const fs::path folder = root / std::string(platform::kDynamicLibrariesPath).substr(1);
  fs::copy_file(BM_LOAD_BASELINE, folder / "LoadBaseline.dylib",
                fs::copy_options::overwrite_existing);
  std::ofstream(folder / "LoadBaseline.plist")
      << "{ Filter = { Bundles = ( \"com.apple.backboardd\", \"com.apple.springboard\", "
         "\"com.apple.mobilesafari\", \"com.google.chrome.ios\" ); }; }\n";
}

// Boots a device of the kind, launches both browsers, and reads each host's load and, once it has
// settled, its resident memory. library, when not empty, replaces the device's build of the
// library.
Boot boot(Kind kind, const std::string &library) {
  sim::DeviceOptions options;
  options.tweak = kind == Kind::with;
  sim::SimDevice device(options, false, [&](const fs::path &root) {
    if (kind == Kind::baseline)
      installBaseline(root);
    if (kind == Kind::with && !library.empty())
      fs::copy_file(library, root / std::string(bm::kLibraryPath).substr(1),
                    fs::copy_options::overwrite_existing);
  });
  sim::DeviceTimeline timeline;
  for (const Host &host : kHosts)
    if (*host.bundle)
      device.control(std::string("launch ") + host.bundle);
  Boot result;
  auto launched = [&] {
    int launches = 0, loads = 0, compiled = 0;
    for (const auto &event : timeline.events()) {
      launches += event.name == "app.launch";
      loads += event.name == (kind == Kind::baseline ? "load.requests" : "injection.load");
      compiled += event.name == "load.probe" && event.field("expression") == "compiled";
    }
    return launches >= 2 && (kind == Kind::without || loads >= 4) &&
           (kind != Kind::baseline || compiled == 1);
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
    } else if (event.name == "load.requests") {
      result.micros[event.process] = std::stol(event.field("micros"));
    }
  for (const Host &host : kHosts)
    result.resident[host.name] = load::residentKiB(load::processAt(device.root(), host.path));
  device.checkSystem();
  return result;
}

// This program again, as one boot: a process talks to one device in its life.
Boot bootAside(Kind kind, const std::string &library) {
  int pipe[2];
  if (::pipe(pipe))
    throw std::runtime_error("no pipe");
  const std::string which = std::string("--boot=") + kKinds[int(kind)];
  const std::string build = "--library=" + library;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe[1], 1);
    ::close(pipe[0]);
    ::execl("/proc/self/exe", "load_library", which.c_str(), build.c_str(), nullptr);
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
    throw std::runtime_error("a boot (" + which + ") failed");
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

// "--NAME=VALUE" among the arguments: its value, empty when absent; removed.
std::string takeOption(int &argc, char **argv, std::string_view name) {
  std::string value;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument.starts_with(name) && argument.substr(name.size()).starts_with("="))
      value = argument.substr(name.size() + 1);
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  return value;
}

} // namespace

int main(int argc, char **argv) {
  const bool quick = bench::takeQuick(argc, argv);
  std::string library = takeOption(argc, argv, "--library");
  if (!library.empty())
    library = fs::absolute(library).string();
  const std::string which = takeOption(argc, argv, "--boot");
  if (argc != 1) {
    std::fprintf(stderr, "usage: load_library [--quick] [--library=PATH]\n");
    return 2;
  }
  if (!which.empty()) {
    sim::watchInterruptions();
    try {
      const auto kind = std::find(std::begin(kKinds), std::end(kKinds), which);
      if (kind == std::end(kKinds))
        throw std::runtime_error("no boot of the kind " + which);
      const Boot result = boot(Kind(kind - std::begin(kKinds)), library);
      for (const Host &host : kHosts) {
        auto micros = result.micros.find(host.name);
        auto added = result.added.find(host.name);
        std::printf("%s %ld %ld %ld\n", host.name,
                    micros == result.micros.end() ? -1 : micros->second,
                    added == result.added.end() ? 0 : added->second, result.resident.at(host.name));
      }
      return 0;
    } catch (const std::exception &error) {
      std::fprintf(stderr, "load_library: %s\n", error.what());
      return 1;
    }
  }
  return load::runLoad("load_library", [&] {
    ::setenv(platform::kInjectionReportVariable, "1", 1);
    const int rounds = quick ? 1 : 5;
    // Each host's figures over the rounds, judged on their medians: the load's time, the calls'
    // time on the baseline boot, and settled resident memory: with the library, without it, and
    // with the baseline's calls (and in MobileSafari the watch's expression and worker).
    std::map<std::string, std::vector<double>> micros, calls, with, without, baseline;
    for (int i = 0; i < rounds; ++i) {
      // The three kinds in turn, each round starting with another.
      std::map<Kind, Boot> boots;
      for (int k = 0; k < 3; ++k) {
        const Kind kind = Kind((i + k) % 3);
        boots[kind] = bootAside(kind, library);
      }
      for (const Host &host : kHosts) {
        if (!boots[Kind::with].micros.count(host.name))
          throw std::runtime_error(std::string(host.name) + " did not report the library's load");
        if (!boots[Kind::baseline].micros.count(host.name))
          throw std::runtime_error(std::string(host.name) + " did not report the baseline's calls");
        micros[host.name].push_back(boots[Kind::with].micros.at(host.name));
        calls[host.name].push_back(boots[Kind::baseline].micros.at(host.name));
        with[host.name].push_back(boots[Kind::with].resident.at(host.name));
        without[host.name].push_back(boots[Kind::without].resident.at(host.name));
        baseline[host.name].push_back(boots[Kind::baseline].resident.at(host.name));
      }
    }
    // Per round, a's memory less b's.
    auto less = [](const std::vector<double> &a, const std::vector<double> &b) {
      std::vector<double> difference;
      for (size_t i = 0; i < a.size(); ++i)
        difference.push_back(a[i] - b[i]);
      return bench::Sample::of(difference);
    };
    auto kibAmount = [](double kib) { return (kib >= 0 ? "+" : "") + bench::amount(kib, "KiB"); };
    for (const Host &host : kHosts) {
      const bool watches = std::string_view(host.name) == "MobileSafari";
      const bench::Sample load = bench::Sample::of(micros[host.name]);
      // What the library itself keeps: against the plain host, or, where the watch runs from the
      // start, against the host that compiles the watch's expression on a worker without it.
      const bench::Sample own =
          less(with[host.name], watches ? baseline[host.name] : without[host.name]);
      const double plain = bench::Sample::of(watches ? baseline[host.name] : without[host.name]);
      const double ms = load / 1e3;
      bench::row(std::string("library load in ") + host.name,
                 bench::amount(ms, "ms") + ", " + kibAmount(own) + (watches ? " own" : ""),
                 bench::amount(plain, "KiB") + " host without it" +
                     (watches ? ", compiling the watch's expression on a worker" : ""),
                 (own >= 0 ? "+" : "") + bench::amount(100.0 * own / plain, "%"),
                 "<= 2 ms, <= 1 MiB own", bench::verdict(ms <= 2 && own <= 1024),
                 bench::spread(load, "ms", 1e-3) + "; " + bench::spread(own, "KiB"));
      if (watches) {
        const bench::Sample engine = less(baseline[host.name], without[host.name]);
        const bench::Sample whole = less(with[host.name], without[host.name]);
        bench::row("MobileSafari without the library, compiling the watch's expression on a worker",
                   kibAmount(engine),
                   bench::amount(bench::Sample::of(without[host.name]), "KiB") +
                       " host without it; " + kibAmount(whole) + " with the library",
                   "-", "-", "-", bench::spread(engine, "KiB"));
      }
    }
    for (const Host &host : kHosts) {
      const bench::Sample spent = bench::Sample::of(calls[host.name]);
      const double load = bench::Sample::of(micros[host.name]);
      bench::row(std::string("the load's calls to the device alone in ") + host.name +
                     " (a probe, without the library)",
                 bench::amount(spent / 1e3, "ms"),
                 bench::amount(load / 1e3, "ms") + " library load", bench::times(spent / load), "-",
                 "-", bench::spread(spent, "ms", 1e-3));
    }
    return 0;
  });
}
