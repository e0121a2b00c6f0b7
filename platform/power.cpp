#include "bm/power.h"

#include "deviced_client.h"

#include "bm/wire/protocol.h"

#include <algorithm>

namespace bm::platform {

namespace {

kern_return_t powerCall(wire::Op op, uint32_t value, const std::vector<int32_t> &pids = {}) {
  const wire::PowerRequest request{
      {op, static_cast<uint32_t>(sizeof(wire::PowerRequest) + pids.size() * sizeof(int32_t))},
      value,
      static_cast<uint32_t>(pids.size())};
  return deviced_client::call(&request, sizeof request, pids.data(), pids.size() * sizeof(int32_t))
      .result;
}

} // namespace

PowerState devicePowerState() {
  const wire::PowerRequest request{{wire::Op::PowerState, sizeof request}, 0, 0};
  const deviced_client::Answer answer = deviced_client::call(&request, sizeof request);
  if (answer.result != KERN_SUCCESS)
    return {};
  return {(answer.value & wire::kPowerSleeping) != 0, (answer.value & wire::kPowerLocked) != 0};
}

kern_return_t sleepDevice(const std::vector<pid_t> &pids) {
  std::vector<int32_t> sent(pids.begin(), pids.end());
  sent.resize(std::min<size_t>(sent.size(), wire::kMaxPowerPids));
  return powerCall(wire::Op::PowerSleep, 0, sent);
}

kern_return_t wakeDevice() { return powerCall(wire::Op::PowerWake, 0); }

kern_return_t recordDeviceLocked(bool locked) {
  return powerCall(wire::Op::PowerLock, locked ? 1 : 0);
}

} // namespace bm::platform
