#include "explore_play.h"

#include "children.h"
#include "event_json.h"
#include "run_record.h"
#include "simulated_device.h"

#include "bm/device_folder.h"
#include "bm/files.h"
#include "bm/process.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <poll.h>
#include <random>
#include <sys/syscall.h>
#include <unistd.h>

namespace bm::sim {

using namespace explore;

namespace {

// The processes still running with the device folder root as theirs.
std::vector<pid_t> processesOf(const std::string &root) {
  const std::string entry = platform::deviceRootEntry(root);
  std::vector<pid_t> found;
  for (const platform::ProcessInfo &process : platform::listProcesses())
    if (platform::environmentHas(process.pid, entry))
      found.push_back(process.pid);
  return found;
}

// Waits until each of the processes has ended, or until the time given: the device has ended,
// and the kernel ends what it left (no device's clock counts this wait).
void awaitEnd(const std::vector<pid_t> &pids, std::chrono::steady_clock::time_point until) {
  std::vector<pollfd> ending;
  for (pid_t pid : pids)
    if (const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); fd >= 0)
      ending.push_back({fd, POLLIN, 0});
  while (!ending.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(ending.data(), ending.size(), int(left.count())) < 0)
      break;
    std::erase_if(ending, [](const pollfd &fd) {
      if (!(fd.revents & POLLIN))
        return false;
      ::close(fd.fd);
      return true;
    });
  }
  for (const pollfd &fd : ending)
    ::close(fd.fd);
}

// A promise of the tests only, to see how explore treats what does not come back: with
// BM_TEST_FLAKY_PROMISE=SEED, each play breaks `testOnlyFlaky` with a chance of one in two, drawn
// from a generator of that seed (the same plays in the same order break it the same way).
std::optional<Violation> flakyPromise(const History &history) {
  static const char *const seed = std::getenv("BM_TEST_FLAKY_PROMISE");
  if (!seed)
    return std::nullopt;
  static std::mutex lock; // over the generator, drawn from by every job's thread
  static std::mt19937_64 draws(std::strtoull(seed, nullptr, 10));
  std::lock_guard guard(lock);
  if (draws() % 2)
    return std::nullopt;
  return Violation{.property = "testOnlyFlaky",
                   .what = "broken at random, as the tests asked",
                   .step = history.steps.empty() ? 0 : history.steps.size() - 1,
                   .at = history.end};
}

} // namespace

Outcome playWalk(const std::string &text, const InstalledApps &apps, const std::string &folder,
                 bool keep) {
  const std::vector<Command> commands = parseScenario(text, apps);
  const std::string file = folder + "/walk.scn", record = folder + "/walk.json";
  platform::writeFileWhole(file, text);
  std::filesystem::remove(record);
  std::vector<std::string> arguments{"run", "--json", record, file};
  if (keep)
    arguments.insert(arguments.begin(), "--keep");
  runChildren({{arguments, folder + "/walk.log"}}, 1);
  if (interrupted())
    throw std::runtime_error("interrupted");
  const nlohmann::json run = readRunRecord(record);
  if (run.is_null())
    throw std::runtime_error("the run left no record (see " + folder + "/walk.log)");
  std::map<int, const Command *> byLine;
  for (const Command &command : commands)
    byLine[command.line] = &command;

  Outcome outcome;
  History &history = outcome.history;
  history.device = commands.front().device;
  for (const auto &line : run["played"]) {
    const Command *command = byLine[line["line"].get<int>()];
    if (!command || command->verb == Verb::Device) {
      if (line["outcome"] == "error")
        throw std::runtime_error("the device did not boot: " + line["why"].get<std::string>());
      continue;
    }
    if (line["outcome"] == "failed")
      outcome.expectationFailed = true;
    if (line["outcome"] == "error") {
      history.deviceErrorStep = int(history.steps.size());
      history.deviceError = line["why"].get<std::string>();
    }
    history.steps.push_back({*command, line["from"].get<double>(), line["to"].get<double>()});
  }
  for (const auto &event : run["events"])
    history.events.push_back(eventFromJson(event));
  history.end = run["end"].get<double>();
  Judgement judgement = judge(history);
  outcome.found = std::move(judgement.violations);
  outcome.coverage = std::move(judgement.coverage);
  if (std::optional<Violation> flake = flakyPromise(history))
    outcome.found.push_back(std::move(*flake));

  // Nothing of the device runs once it has ended: its processes end with it, as the kernel ends
  // them; what still runs two seconds later has outlived it.
  const std::string root = run["root"].get<std::string>();
  std::vector<pid_t> left = root.empty() || keep ? std::vector<pid_t>() : processesOf(root);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!left.empty() && std::chrono::steady_clock::now() < giveUp) {
    awaitEnd(left, giveUp);
    left = processesOf(root);
  }
  if (!left.empty()) {
    for (pid_t pid : left)
      ::kill(pid, SIGKILL);
    outcome.found.push_back(
        {.property = "nothingLeftRunning",
         .what = std::to_string(left.size()) + " process(es) of the device ran on after it ended",
         .step = history.steps.empty() ? 0 : history.steps.size() - 1,
         .at = history.end});
  }
  return outcome;
}

const Violation *findPromise(const Outcome &outcome, const std::string &promise) {
  for (const Violation &violation : outcome.found)
    if (violation.property == promise)
      return &violation;
  return nullptr;
}

Play DeviceOracle::play(const std::string &text, size_t slot) {
  const std::string folder = folder_ + "/slot-" + std::to_string(slot);
  Play play;
  try {
    std::filesystem::create_directories(folder);
    const Outcome outcome = playWalk(text, apps_, folder, keep_);
    if (const Violation *broken = findPromise(outcome, promise_))
      play.broken = *broken;
    play.expectationFailed = outcome.expectationFailed;
  } catch (const std::exception &) {
    if (interrupted())
      throw;
    // A device that did not boot shows nothing either way.
  }
  return play;
}

} // namespace bm::sim
