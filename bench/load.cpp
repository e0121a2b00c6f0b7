#include "load.h"

#include "bm/clock.h"
#include "bm/device_folder.h"
#include "bm/process.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace bm::load {

Child::Child(const std::vector<std::string> &arguments, const fs::path &root)
    : ChildProcess(sim::spawn(arguments, root.string())) {}

std::unique_ptr<Child> Child::hostile(const fs::path &root, const std::vector<std::string> &words) {
  std::vector<std::string> arguments{root.string() + "/Applications/Hostile.app/Hostile"};
  arguments.insert(arguments.end(), words.begin(), words.end());
  return std::make_unique<Child>(
      sim::spawn(arguments, root.string(), sim::hostileVariables(words)));
}

void startSafari(sim::SimDevice &device, sim::DeviceTimeline &timeline) {
  timeline.read();
  const size_t from = timeline.events().size();
  device.control("launch com.apple.mobilesafari");
  device.control("home");
  const bool launched = timeline.readUntil(
      [&] {
        for (size_t i = from; i < timeline.events().size(); ++i)
          if (timeline.events()[i].name == "app.background" &&
              timeline.events()[i].field("id") == "com.apple.mobilesafari")
            return true;
        return false;
      },
      15);
  if (!launched)
    throw std::runtime_error("Safari did not start");
}

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // "VmRSS:   5120 kB" gives 5120: atol skips the blanks and stops before the unit.
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:"))
      return std::atol(line.c_str() + 6);
  return 0;
}

pid_t processAt(const fs::path &root, const std::string &devicePath) {
  // Joined as strings because path's / operator would drop root before an absolute devicePath.
  const fs::path wanted = fs::weakly_canonical(root.string() + devicePath);
  for (const platform::ProcessInfo &process : platform::listProcesses())
    if (platform::executableOf(process.pid) == wanted)
      return process.pid;
  return 0;
}

long countArgument(int argc, char **argv, int index, long fallback, const char *usage) {
  if (index >= argc)
    return fallback;
  char *end = nullptr;
  const long value = std::strtol(argv[index], &end, 10);
  // An empty argument also leaves *end zero, so it needs its own test; "12x" stops at x.
  if (*argv[index] == 0 || *end || value <= 0) {
    std::fprintf(stderr, "usage: %s\n", usage);
    std::exit(2);
  }
  return value;
}

void figure(const char *name, long value) { std::printf("  %-34s %ld\n", name, value); }
void figure(const char *name, const std::string &value) {
  std::printf("  %-34s %s\n", name, value.c_str());
}

void startClock() {
  const char *clock = std::getenv("BM_TEST_CLOCK");
  clock::start(clock::parseMode(clock ? clock : "").value_or(clock::Mode::Device));
}

int runLoad(const char *name, const std::function<int()> &body) {
  sim::watchInterruptions();
  try {
    const int status = body();
    std::printf("%s: %s\n", name, status == 0 ? "held" : "FAILED");
    std::fflush(stdout);
    return status;
  } catch (const std::exception &error) {
    // Unwinding has already destroyed body's locals, its Child guards included.
    std::printf("%s: FAILED: %s\n", name, error.what());
    std::fflush(stdout);
    return 1;
  }
}

} // namespace bm::load
