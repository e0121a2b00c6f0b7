/*
 * Runs this same program as child processes, a limited number at a time, and collects their exit
 * statuses. runChildren puts its own pid into each child's environment, where endWithParentBmsim
 * finds it and ties the child's life to the parent's.
 */
#include "children.h"

#include "simulated_device.h"

#include "bm/process.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

namespace bm::sim {

namespace {

using Clock = std::chrono::steady_clock;

// Names the parent bmsim of a child run.
constexpr const char *kParentVariable = "BMSIM_PARENT";

// A child asked to end stops its device first: SpringBoard, backboardd, deviced.
constexpr double kGraceSeconds = 20;

// Children end in any order, so each keeps its index into runs and statuses.
struct Running {
  size_t run;
  platform::ChildProcess child;
  Clock::time_point began;
};

} // namespace

// Counts the cores this process may run on, which can be fewer than the machine has, and answers
// at least 1 even if the number is unknown.
size_t coresToUse() {
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof cores, &cores) == 0)
    return std::max(1, CPU_COUNT(&cores));
  return std::max(1u, std::thread::hardware_concurrency());
}

void endWithParentBmsim() {
  const char *parent = std::getenv(kParentVariable);
  if (!parent)
    return;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Ended already, before the request could be made.
  if (getppid() != std::atoi(parent))
    raise(SIGTERM);
}

// Answers one status for each run, in the order of runs. It is -1 for a run that did not start,
// ended without an exit status, or had not been collected when an interruption came.
std::vector<int> runChildren(const std::vector<ChildRun> &runs, size_t atOnce,
                             const ChildProgress &progress) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<int> statuses(runs.size(), -1);
  std::vector<Running> running;
  size_t next = 0;
  while (!interrupted() && (next < runs.size() || !running.empty())) {
    // At least one child is let in, since with a limit of 0 the outer loop would not end.
    while (running.size() < std::max<size_t>(1, atOnce) && next < runs.size()) {
      std::vector<std::string> words{self};
      words.insert(words.end(), runs[next].arguments.begin(), runs[next].arguments.end());
      platform::ChildProcess child(platform::spawnProcess(
          words, {std::string(kParentVariable) + "=" + std::to_string(getpid())}, kParentVariable,
          runs[next].output));
      // A failed start is told as ended with -1 and no started call before it.
      if (!child) {
        if (progress.ended)
          progress.ended(next, -1, 0);
      } else {
        if (progress.started)
          progress.started(next);
        running.push_back({next, std::move(child), Clock::now()});
      }
      ++next;
    }
    for (auto it = running.begin(); it != running.end();) {
      if (!it->child.ended()) {
        ++it;
        continue;
      }
      const int status = it->child.status() >= 0 ? it->child.status() : -1;
      statuses[it->run] = status;
      if (progress.ended)
        progress.ended(it->run, status,
                       std::chrono::duration<double>(Clock::now() - it->began).count());
      it = running.erase(it);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Interrupted: each running child ends as Ctrl-C ends it, or is killed.
  for (Running &r : running)
    kill(r.child.pid(), SIGINT);
  // All have been signalled before the first wait, so they wind down side by side.
  for (Running &r : running)
    r.child.wait(kGraceSeconds);
  return statuses;
}

} // namespace bm::sim
