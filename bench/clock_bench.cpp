// What the device clock buys: bmsim's runs on the device clock beside the device time they play,
// the processor time their processes need, and the same runs on the wall clock. One row a call:
//
//   build/bin/clock_bench all-features FOLDER [--quick]  tests/scenarios/all-features.scn
//   build/bin/clock_bench hour FOLDER [--quick]          bench/hour.scn: an hour and more
//   build/bin/clock_bench explore FOLDER [--quick]       bmsim explore, one job, both clocks
//   build/bin/clock_bench tests FOLDER [--jobs N] [-R REGEX]  the test command, both clocks (-R:
//                                                        only the tests it selects, as ctest's)
//
// Each run's output, record and files go to FOLDER. This process takes part in no clock: every
// duration is the machine's own, read here. Each run leads a process group of its own, stopped
// whole once the run has ended, failed or been cut off. For bmsim run, this process is also the
// subreaper of what it starts, so that the processor time of a process whose parent went first
// (an application of a SpringBoard that was killed) counts too; not for explore and the tests,
// whose processes that check for an ended parent take init for the sign of one. Exits 1 when a
// run failed, 2 on bad input.
#include "table.h"

#include "bm/process.h"

#include <nlohmann/json.hpp>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace bm::bench;
using Clock = std::chrono::steady_clock;

namespace {

// Set by Ctrl-C: the run going on is stopped as one cut off, and no other starts.
std::atomic<bool> interruption{false};

void onInterrupt(int) { interruption = true; }

// Variables set for a run (a null value removes it), whatever this process's environment holds.
using Variables = std::vector<std::pair<const char *, const char *>>;

// What a run of a command took: its exit status (minus the signal that ended it), its wall time
// to its end, and the processor time (user and system) of it and of every process it started.
struct Run {
  int status = -1;
  bool cutOff = false;
  double wall = 0;
  double processor = 0;      // all of it
  double strayProcessor = 0; // of the processes this one reaped as their parents had gone
  int strays = 0;
  std::map<std::string, int> strayNames;
  bool leftRunning = false; // of its group, still there a while after it ended; stopped here
  bool ok() const { return status == 0 && !cutOff; }
};

double seconds(const rusage &usage) {
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Whether any process of the group is left (a zombie not yet reaped among them).
bool groupLeft(pid_t group) { return ::kill(-group, 0) == 0 || errno != ESRCH; }

// Reaps whatever has ended, into run; answers whether the command itself was among them.
bool reap(pid_t command, Run &run, Clock::time_point began) {
  bool ended = false;
  for (;;) {
    // Looked at first and left for wait4, so that its name can still be read.
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
      return ended;
    const std::string name = bm::platform::processInfo(info.si_pid).name;
    int raw = 0;
    rusage usage{};
    const pid_t pid = ::wait4(info.si_pid, &raw, WNOHANG, &usage);
    if (pid <= 0)
      return ended;
    run.processor += seconds(usage);
    if (pid == command) {
      run.wall = std::chrono::duration<double>(Clock::now() - began).count();
      run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
      ended = true;
    } else {
      run.strayProcessor += seconds(usage);
      ++run.strays;
      ++run.strayNames[name.empty() ? "?" : name];
    }
  }
}

// Kills what is left of the run's process group and reaps what comes here.
void stopAll(pid_t command, Run &run, Clock::time_point began) {
  for (int round = 0; round < 250 && groupLeft(command); ++round) {
    ::kill(-command, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reap(command, run, began);
  }
}

// Runs words, leading a process group of its own, with its output in output, for up to limit
// seconds: then it is asked to end as Ctrl-C asks (bmsim stops its device), and after a grace the
// whole group is killed. As reaper, this process is the subreaper of everything the run starts:
// a process whose parent went before it is reaped here, its processor time counted, where it
// would otherwise have gone to init uncounted.
Run runCommand(const std::vector<std::string> &words, const Variables &variables,
               const fs::path &output, double limit, bool reaper = false) {
  for (const auto &[name, value] : variables)
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  std::printf("  $ ");
  for (const std::string &word : words)
    std::printf("%s ", word.c_str());
  std::printf(" (output in %s)\n", output.c_str());
  std::fflush(stdout);
  ::prctl(PR_SET_CHILD_SUBREAPER, reaper ? 1 : 0);

  Run run;
  const Clock::time_point began = Clock::now();
  const pid_t command = bm::platform::spawnProcess(words, {}, "", output.string(), true);
  if (!command)
    throw std::runtime_error("cannot start " + words.at(0));
  const auto deadline = began + std::chrono::duration<double>(limit);
  bool ended = false;
  while (!ended && Clock::now() < deadline && !interruption) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ended = reap(command, run, began);
  }
  if (!ended) {
    run.cutOff = true;
    std::printf(interruption ? "  interrupted\n" : "  cut off after %.0f s\n", limit);
    ::kill(command, SIGINT);
    const auto grace = Clock::now() + std::chrono::seconds(30);
    while (!ended && Clock::now() < grace) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ended = reap(command, run, began);
    }
  } else {
    // What ends with the command (an application of a SpringBoard that was killed) goes in a
    // moment; what is still there after a while ran on.
    const auto grace = Clock::now() + std::chrono::seconds(3);
    while (groupLeft(command) && Clock::now() < grace) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      reap(command, run, began);
    }
    run.leftRunning = groupLeft(command);
  }
  stopAll(command, run, began);
  std::printf("  status %d, wall %.3f s", run.status, run.wall);
  if (reaper)
    std::printf(", processor %.3f s (%.3f s of it in %d process(es) whose parent had gone)",
                run.processor, run.strayProcessor, run.strays);
  std::printf("%s\n", run.cutOff ? ", cut off" : "");
  for (const auto &[name, count] : run.strayNames)
    std::printf("    reaped here: %s x%d\n", name.c_str(), count);
  if (run.leftRunning)
    std::printf("  processes of the run ran on after it ended; stopped\n");
  std::fflush(stdout);
  if (interruption)
    throw std::runtime_error("interrupted");
  return run;
}

nlohmann::json readJson(const fs::path &path) {
  std::ifstream in(path);
  if (!in)
    throw std::runtime_error("no " + path.string());
  return nlohmann::json::parse(in);
}

std::string fileName(const fs::path &path) { return path.filename().string(); }

// bmsim run FILE on the device clock: the run, and the device time its record ends at.
std::pair<Run, double> playScenario(const fs::path &scenario, const fs::path &folder,
                                    const std::string &name, double limit) {
  const fs::path record = folder / (name + ".json");
  fs::remove(record);
  Run run = runCommand({BM_BMSIM, "--clock=device", "run", "--json", record, scenario},
                       {{"BMSIM_CLOCK", nullptr}}, folder / (name + ".log"), limit, true);
  if (!run.ok())
    throw std::runtime_error("bmsim run " + scenario.string() + " failed (see " +
                             (folder / (name + ".log")).string() + ")");
  const double device = readJson(record).at("end").get<double>();
  std::printf("  device time %.3f s\n", device);
  return {run, device};
}

int allFeatures(const fs::path &folder, bool quick) {
  const fs::path scenario = fs::path(BM_SOURCE_DIR) / "tests/scenarios/all-features.scn";
  std::vector<double> walls, processors, devices;
  int strays = 0;
  const int rounds = quick ? 3 : 5;
  for (int round = 0; round < rounds; ++round) {
    const auto [run, device] =
        playScenario(scenario, folder, "all-features-" + std::to_string(round), 120);
    walls.push_back(run.wall);
    processors.push_back(run.processor);
    devices.push_back(device);
    strays += run.strays;
  }
  const Sample wall = Sample::of(walls), processor = Sample::of(processors),
               device = Sample::of(devices);
  const std::string figure = "bmsim run " + fileName(scenario) + " on the device clock: wall time";
  row(figure + " against the device time it plays", amount(wall, "s"),
      amount(device, "s") + " device time", times(device / wall) + " speed-up", "-", "-",
      spread(wall, "s"));
  // Counted through the processes' parents, and here for those whose parents had gone.
  row(figure + " against the processor time of bmsim and all its device's processes",
      amount(wall, "s"),
      amount(processor, "s") + " processor time" +
          (strays ? " (" + std::to_string(strays / rounds) +
                        " processes a run reaped by the bench, their parent gone)"
                  : ""),
      times(wall / processor), "<= 2x", verdict(wall / processor <= 2), spread(wall, "s"));
  return 0;
}

int hour(const fs::path &folder) {
  const fs::path scenario = fs::path(BM_SOURCE_DIR) / "bench/hour.scn";
  const auto [run, device] = playScenario(scenario, folder, "hour", 900);
  row("bmsim run " + fileName(scenario) +
          " on the device clock (background time runs out, a lock held an hour): wall time",
      amount(run.wall, "s"), amount(device, "s") + " device time",
      times(device / run.wall) + " speed-up", "<= 5 s", verdict(run.wall <= 5));
  return 0;
}

// Walks a minute of bmsim explore, one job, on the clock given, timed here.
double walksAMinute(const char *clock, const fs::path &folder, double minutes) {
  const std::string name = std::string("explore-") + clock;
  const fs::path json = folder / (name + ".json"), out = folder / name;
  fs::remove(json);
  char text[32];
  std::snprintf(text, sizeof text, "%g", minutes);
  // A walk that breaks a promise is shrunk; bounded, so that its time stays near the walks'.
  const Run run =
      runCommand({BM_BMSIM, std::string("--clock=") + clock, "explore", "--jobs", "1", "--minutes",
                  text, "--seed", "2", "--shrink-minutes", "0.5", "--json", json, "--report", out},
                 {{"BMSIM_CLOCK", nullptr}}, folder / (name + ".log"), minutes * 60 + 600);
  // Status 1: a walk broke a promise (shrunk and written to out); the walks were played all the
  // same.
  if (run.cutOff || (run.status != 0 && run.status != 1) || !fs::exists(json))
    throw std::runtime_error(std::string("bmsim explore on the ") + clock + " clock failed (see " +
                             (folder / (name + ".log")).string() + ")");
  const nlohmann::json figures = readJson(json);
  const int walks = figures.at("walks").get<int>();
  std::printf("  %d walk(s), %d violation(s), in %.1f s\n", walks,
              figures.at("violations").get<int>(), run.wall);
  return walks * 60 / run.wall;
}

int explore(const fs::path &folder, bool quick) {
  const double minutes = quick ? 0.25 : 1;
  const double device = walksAMinute("device", folder, minutes);
  const double wall = walksAMinute("wall", folder, minutes);
  char figure[128];
  std::snprintf(figure, sizeof figure, "bmsim explore --jobs 1, %g minute(s) each, the same seed",
                minutes);
  row(figure, amount(device, "walks/min"), amount(wall, "walks/min") + " on the wall clock",
      wall > 0 ? times(device / wall) : "-", ">= 10x", verdict(wall > 0 && device / wall >= 10));
  return 0;
}

// The test command (scripts/test's ctest) on the clock given: the sum of its tests' own times.
double testTime(const char *clock, const fs::path &folder, int jobs, const std::string &only) {
  const std::string name = std::string("tests-") + clock;
  const fs::path junit = fs::absolute(folder / (name + ".xml"));
  fs::remove(junit);
  const bool wall = std::strcmp(clock, "wall") == 0;
  std::vector<std::string> words{
      CTEST, "--test-dir",         BM_BUILD_DIR,     "--output-on-failure",
      "-j",  std::to_string(jobs), "--output-junit", junit};
  if (!only.empty())
    words.insert(words.end(), {"-R", only});
  const Run run = runCommand(
      words, {{"BMSIM_CLOCK", wall ? "wall" : nullptr}, {"BM_TEST_CLOCK", wall ? "wall" : nullptr}},
      folder / (name + ".log"), 3 * 3600);
  std::ifstream in(junit);
  std::stringstream text;
  text << in.rdbuf();
  const std::string xml = text.str();
  static const std::regex testcase("<testcase [^>]*>"), time(R"re( time="([^"]*)")re"),
      status(R"re( status="([^"]*)")re");
  double sum = 0;
  int tests = 0, failed = 0;
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), testcase);
       it != std::sregex_iterator(); ++it) {
    const std::string tag = it->str();
    std::smatch found;
    if (std::regex_search(tag, found, time))
      sum += std::atof(found[1].str().c_str());
    ++tests;
    failed += std::regex_search(tag, found, status) && found[1] == "fail";
  }
  std::printf("  %d test(s), %d failed, their times summed %.1f s; the command took %.1f s\n",
              tests, failed, sum, run.wall);
  if (!run.ok() || tests == 0)
    throw std::runtime_error(std::string("the test command on the ") + clock +
                             " clock failed (see " + (folder / (name + ".log")).string() + ")");
  return sum;
}

int tests(const fs::path &folder, int jobs, const std::string &only) {
  const double device = testTime("device", folder, jobs, only);
  const double wall = testTime("wall", folder, jobs, only);
  row("the test command (ctest -j " + std::to_string(jobs) + (only.empty() ? "" : " -R " + only) +
          "): its tests' times summed, on the device clock",
      amount(device, "s"), amount(wall, "s") + " on the wall clock", times(device / wall),
      "<= 0.2x", verdict(device / wall <= 0.2));
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: clock_bench all-features|hour|explore FOLDER [--quick]\n"
                       "       clock_bench tests FOLDER [--jobs N] [-R REGEX]\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  const bool quick = takeQuick(argc, argv);
  int jobs = int(std::thread::hardware_concurrency());
  std::string only;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--jobs") == 0)
      jobs = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "-R") == 0)
      only = argv[i + 1];
    else
      return usage();
  }
  if (argc < 3 || argc % 2 == 0 || jobs <= 0)
    return usage();
  const std::string which = argv[1];
  const fs::path folder = argv[2];
  // Ctrl-C reaches the runs too; this process then stops whatever of them is left.
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  try {
    fs::create_directories(folder);
    if (which == "all-features")
      return allFeatures(folder, quick);
    if (which == "hour")
      return hour(folder);
    if (which == "explore")
      return explore(folder, quick);
    if (which == "tests")
      return tests(folder, jobs, only);
  } catch (const std::exception &error) {
    std::printf("clock_bench %s: %s\n", which.c_str(), error.what());
    return 1;
  }
  return usage();
}
