// The device's power state as deviced keeps it (the kernel's, on the phone): whether the device
// sleeps, and the lock state SpringBoard records. A restarted backboardd or SpringBoard takes
// them from here.
#pragma once

#include <mach/kern_return.h>

#include <sys/types.h>
#include <vector>

namespace bm::platform {

struct PowerState {
  bool sleeping = false;
  bool locked = false;
};

// The device's state now; all false when the process has no device.
PowerState devicePowerState();
// The owner of the process assertions puts the device to sleep, which pauses those of the pids
// that are applications of the device and are not stopped already, until the device wakes.
kern_return_t sleepDevice(const std::vector<pid_t> &pids);
// The owner of the process assertions wakes the device; every process paused for the sleep goes
// on, whichever process paused it.
kern_return_t wakeDevice();
// SpringBoard records whether the device is locked.
kern_return_t recordDeviceLocked(bool locked);

} // namespace bm::platform
