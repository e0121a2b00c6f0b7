/*
 * Stops application processes with SIGSTOP when the device goes to sleep and sends SIGCONT to them
 * when it wakes. open has to run first, since the version it reads decides which caller sleep and
 * wake accept. sleep fills a map from pid to pidfd, wake and forget take entries out, and a
 * descriptor stays open as long as its entry exists. The lock flag is separate and touches no
 * process.
 */
#include "power.h"

#include "bm/clock.h"
#include "bm/wire/protocol.h"
#include "objc/bridge.h"
#include "objc/property_list.h"

#include <mach/kern_return.h>

#include <csignal>
#include <fstream>
#include <sys/syscall.h>
#include <unistd.h>

namespace bm::deviced {
namespace {

// iOS 6's CoreFoundation version: from it on backboardd owns the process assertions.
constexpr double kBackboarddCoreFoundation = 793.00;
constexpr const char *kProfilePath = "/System/Library/CoreServices/DeviceProfile.plist";

// A process held by a file descriptor, as Linux gives it (glibc's wrappers are not declared for
// C++ here).
int pidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool isSystemProcess(const std::string &identifier) {
  return identifier == "com.apple.springboard" || identifier == "com.apple.backboardd";
}

// Whether the process is stopped now: suspended by the owner of the assertions, or stopped by its
// own hand. Such a process is not the sleep's to continue.
bool stopped(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return false;
  // The command name stands in parentheses and may itself hold spaces or a ')', so the search runs
  // from the end: in "42 (a) b) T 1" it finds the last ')', and the state T stands two characters
  // on.
  const auto end = line.rfind(')');
  if (end == std::string::npos || end + 2 >= line.size())
    return false;
  const char state = line[end + 2];
  return state == 'T' || state == 't';
}

} // namespace

Power::~Power() {
  for (const auto &[pid, fd] : paused_)
    ::close(fd);
}

void Power::open(const std::string &root) {
  objc::AutoreleasePool pool;
  id profile = objc::readPropertyList(root + kProfilePath);
  id version = objc::send<id>(profile, objc::selector<"objectForKey:">(),
                              objc::nsstring("CoreFoundationVersionNumber"));
  // A missing or non-numeric value leaves the version empty, and ownsAssertions then refuses every
  // caller.
  if (objc::isKindOf(version, objc_getClass("NSNumber")))
    coreFoundation_ = objc::send<double>(version, objc::selector<"doubleValue">());
}

bool Power::ownsAssertions(const Task &task) const {
  if (!coreFoundation_)
    return false;
  // 793.00 itself already selects backboardd; 792.9 would select SpringBoard.
  return task.identifier == (*coreFoundation_ >= kBackboarddCoreFoundation
                                 ? "com.apple.backboardd"
                                 : "com.apple.springboard");
}

uint32_t Power::state() const {
  return (sleeping_ ? wire::kPowerSleeping : 0) | (locked_ ? wire::kPowerLocked : 0);
}

int32_t Power::sleep(const Task &caller, Tasks &tasks, const int32_t *pids, uint32_t count) {
  if (!ownsAssertions(caller))
    return KERN_NO_ACCESS;
  sleeping_ = true;
  for (uint32_t i = 0; i < count; ++i) {
    const int pid = pids[i];
    const Task *task = tasks.find(pid);
    // A pid already in the map is passed over, or a second sleep would overwrite its descriptor
    // without closing it.
    if (!task || pid == caller.pid || task->identifier.empty() ||
        isSystemProcess(task->identifier) || paused_.contains(pid))
      continue;
    const int fd = pidfdOpen(pid);
    if (fd < 0)
      continue;
    // The pidfd is open before the state is read, so the signal goes to the process it holds. One
    // found stopped is not recorded, and wake therefore leaves it alone.
    if (stopped(pid) || clock::signal(pid, SIGSTOP, fd) != 0) {
      ::close(fd);
      continue;
    }
    paused_[pid] = fd;
  }
  return KERN_SUCCESS;
}

int32_t Power::wake(const Task &caller) {
  if (!ownsAssertions(caller))
    return KERN_NO_ACCESS;
  sleeping_ = false;
  for (const auto &[pid, fd] : paused_) {
    clock::signal(pid, SIGCONT, fd);
    ::close(fd);
  }
  paused_.clear();
  return KERN_SUCCESS;
}

int32_t Power::setLocked(const Task &caller, uint32_t locked) {
  if (caller.identifier != "com.apple.springboard")
    return KERN_NO_ACCESS;
  if (locked > 1)
    return KERN_INVALID_ARGUMENT;
  locked_ = locked == 1;
  return KERN_SUCCESS;
}

// A stale entry would make a later sleep skip a new process that was given the same pid.
void Power::forget(int pid) {
  auto found = paused_.find(pid);
  if (found == paused_.end())
    return;
  ::close(found->second);
  paused_.erase(found);
}

} // namespace bm::deviced
