#include "device_timeline.h"

#include "simulated_device.h"

#include "bm/clock.h"

#include <algorithm>
#include <thread>

namespace bm::sim {

void DeviceClock::saw(double seconds, Clock::time_point readAt) {
  epoch_ = std::min(epoch_, readAt - std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(seconds)));
}

double DeviceClock::seconds(Clock::time_point moment) const {
  if (epoch_ == Clock::time_point::max())
    return 0;
  return std::max(0.0, std::chrono::duration<double>(moment - epoch_).count());
}

std::vector<platform::TimelineEvent> DeviceTimeline::read() {
  bm::clock::settle();
  std::vector<platform::TimelineEvent> fresh = platform::readEvents(next_, &next_);
  const auto now = DeviceClock::Clock::now();
  for (const platform::TimelineEvent &event : fresh)
    clock_.saw(event.seconds, now);
  events_.insert(events_.end(), fresh.begin(), fresh.end());
  return fresh;
}

bool DeviceTimeline::readUntil(const std::function<bool()> &done, double seconds) {
  const auto deadline = DeviceClock::Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    read();
    if (done())
      return true;
    if (interrupted() || DeviceClock::Clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

} // namespace bm::sim
