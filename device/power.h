// The device's power state, which outlives every process but deviced: whether the device sleeps,
// the application processes paused for that sleep, and the lock state that SpringBoard records.
// On the phone sleep is the kernel's power state and the lock is the key store's; neither is lost
// when backboardd or SpringBoard starts again, so a restarted one takes them from here.
//
// Only the owner of the process assertions (backboardd, or SpringBoard before iOS 6: the device's
// profile says which) may put the device to sleep or wake it, and only SpringBoard may record the
// lock state; each is known by its task, never by what it says. Owned by deviced's one thread.
#pragma once

#include "space.h"
#include "tasks.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace bm::deviced {

class Power {
public:
  Power() = default;
  Power(const Power &) = delete;
  Power &operator=(const Power &) = delete;
  ~Power();

  // Reads which process owns the assertions from the profile of the device rooted at root;
  // without a readable profile no process may sleep or wake the device.
  void open(const std::string &root);

  // wire::kPowerSleeping and wire::kPowerLocked, as they are now.
  uint32_t state() const;
  // The device sleeps: each of the pids that is an application of the device, not stopped
  // already (suspended, or stopping itself), is stopped, and is continued when the device wakes.
  // KERN_NO_ACCESS for any caller but the owner of the assertions.
  int32_t sleep(const Task &caller, Tasks &tasks, const int32_t *pids, uint32_t count);
  // The device wakes: every process still paused for the sleep goes on, whoever paused it.
  int32_t wake(const Task &caller);
  int32_t setLocked(const Task &caller, uint32_t locked);
  // A task has ended: a process paused for sleep is no longer the sleep's to continue.
  void forget(int pid);

private:
  bool ownsAssertions(const Task &task) const;

  std::optional<double> coreFoundation_; // the device's CoreFoundation version
  bool sleeping_ = false;
  bool locked_ = false;
  // Each paused process by pid, held by a pidfd: a pid that a later process took again is never
  // signalled.
  std::map<int, int> paused_;
};

} // namespace bm::deviced
