/*
 * Follows a device's timeline.log and relates its times to this process's clock. Each read takes
 * the events added since the last one, keeps them and refines the estimate of when the device
 * started; readUntil alternates reads with waits for the file to change.
 */
#include "device_timeline.h"

#include "simulated_device.h"

#include "bm/clock.h"

#include "bm/device_folder.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

namespace bm::sim {

// An event is read after it happened, so each estimate of the start errs late and the earliest is
// best: 2 s read at 12.5 gives 10.5, 3 s read at 13.1 gives 10.1, which is kept.
void DeviceClock::saw(double seconds, Clock::time_point readAt) {
  epoch_ = std::min(epoch_, readAt - std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(seconds)));
}

double DeviceClock::seconds(Clock::time_point moment) const {
  if (epoch_ == Clock::time_point::max())
    return 0;
  return std::max(0.0, std::chrono::duration<double>(moment - epoch_).count());
}

DeviceTimeline::~DeviceTimeline() {
  if (news_ >= 0)
    ::close(news_);
}

std::vector<platform::TimelineEvent> DeviceTimeline::read() {
  // Watched before the first read, so that no event written after a read goes unseen.
  if (news_ < 0) {
    news_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const std::string file =
        (std::filesystem::path(platform::deviceRoot()) / "timeline.log").string();
    if (news_ >= 0 && inotify_add_watch(news_, file.c_str(), IN_MODIFY) < 0) {
      ::close(news_);
      news_ = -1;
    }
  }
  bm::clock::settle();
  std::vector<platform::TimelineEvent> fresh = platform::readEvents(next_, &next_);
  const auto now = DeviceClock::Clock::now();
  for (const platform::TimelineEvent &event : fresh)
    clock_.saw(event.seconds, now);
  events_.insert(events_.end(), fresh.begin(), fresh.end());
  return fresh;
}

void DeviceTimeline::awaitNews(double seconds) {
  // Rounded up, so a wait below a millisecond does not become a busy loop.
  const int milliseconds = static_cast<int>(std::ceil(std::max(0.0, seconds) * 1000));
  // Without a watch, short sleeps turn the caller's loop into polling.
  if (news_ < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(milliseconds, 20)));
    return;
  }
  pollfd written{news_, POLLIN, 0};
  if (::poll(&written, 1, milliseconds) > 0) {
    char drained[4096];
    // Emptied fully, or the next poll would return at once for old news.
    while (::read(news_, drained, sizeof drained) > 0)
      ;
  }
}

bool DeviceTimeline::readUntil(const std::function<bool()> &done, double seconds) {
  const auto deadline = DeviceClock::Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    read();
    if (done())
      return true;
    if (interrupted() || DeviceClock::Clock::now() > deadline)
      return false;
    // Waits at most a second, so an interruption is noticed soon.
    awaitNews(
        std::min(1.0, std::chrono::duration<double>(deadline - DeviceClock::Clock::now()).count()));
  }
}

} // namespace bm::sim
