// What the load runs share: a booted device (bmsim's), processes of that device started and
// always stopped, the timeline read as it grows, resident memory, and the figures' lines.
#pragma once

#include "device_timeline.h"
#include "simulated_device.h"

#include "bm/timeline.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bm::load {

// A process started with the device's root in its environment; killed and reaped when the guard
// ends, also when the run fails. Its waits end early when the run is interrupted.
class Child : public platform::ChildProcess {
public:
  Child(const std::vector<std::string> &arguments, const std::filesystem::path &root);
  explicit Child(pid_t pid) : ChildProcess(pid) {}
  // Hostile, from its executable and its words.
  static std::unique_ptr<Child> hostile(const std::filesystem::path &root,
                                        const std::vector<std::string> &words);
  // Waits up to seconds; its exit status, or -1 when it did not end in time (or by a signal).
  int wait(double seconds) { return ChildProcess::wait(seconds, sim::interrupted); }
};

// Launches Safari and sends it to the background, as the sender whose compromised process
// Hostile plays; answers once Safari says it went to the background, and so is known to the
// kernel (whose record of its process the requests' audit token comes from).
void startSafari(sim::SimDevice &device, sim::DeviceTimeline &timeline);

// The resident memory of a process in KiB (VmRSS), 0 when it is gone.
long residentKiB(pid_t pid);
// Whether resident memory says anything about ours: not in a sanitized build, whose shadow
// memory and quarantine grow on their own. Its figures are shown all the same.
#ifdef BM_SANITIZED
inline constexpr bool kMemoryCounts = false;
#else
inline constexpr bool kMemoryCounts = true;
#endif
// The process running the executable at devicePath of the device at root, 0 when none does.
pid_t processAt(const std::filesystem::path &root, const std::string &devicePath);

inline constexpr const char *kSpringBoard =
    "/System/Library/CoreServices/SpringBoard.app/SpringBoard";
inline constexpr const char *kBackboardd = "/System/Library/CoreServices/backboardd.app/backboardd";

// Takes part in a device clock, as the test programs do: the device the run boots runs on it.
// BM_TEST_CLOCK=wall keeps the machine's own clock, for a figure that is a rate or a duration.
void startClock();

// The count in argv[index], or fallback when absent; exits with a usage line when it is not a
// positive number.
long countArgument(int argc, char **argv, int index, long fallback, const char *usage);

// One line of figures: "  name  value".
void figure(const char *name, long value);
void figure(const char *name, const std::string &value);

// Runs body with the run's failures reported: answers body's status, or 1 after saying why when
// it threw.
int runLoad(const char *name, const std::function<int()> &body);

} // namespace bm::load
