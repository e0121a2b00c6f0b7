// The device's timeline as one process reads it: every event from where it began reading, in
// order, and the device's clock as those events tell it.
#pragma once

#include "bm/timeline.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace bm::sim {

// The device's time (seconds since it booted) as this process's steady clock can tell it: every
// event read is a bound on when the device booted, as it came at most a read before it was read.
// A value: a copy can be handed to another thread.
class DeviceClock {
public:
  using Clock = std::chrono::steady_clock;

  // Learns from an event at device time `seconds` read at `readAt`.
  void saw(double seconds, Clock::time_point readAt);
  // A moment of this process's steady clock as the device's time; 0 before any event was read.
  double seconds(Clock::time_point moment) const;
  double now() const { return seconds(Clock::now()); }

private:
  Clock::time_point epoch_ = Clock::time_point::max(); // when the device booted, at the latest
};

// Owned by one thread, which reads the timeline through it.
class DeviceTimeline {
public:
  DeviceTimeline() = default;
  DeviceTimeline(const DeviceTimeline &) = delete;
  DeviceTimeline &operator=(const DeviceTimeline &) = delete;
  ~DeviceTimeline();

  // Reads what came since the last read: the fresh events (often none). All stay in events().
  std::vector<platform::TimelineEvent> read();
  // Reads until done() holds, for at most `seconds` or until bmsim is interrupted: whether it held.
  bool readUntil(const std::function<bool()> &done, double seconds);
  // Waits up to `seconds` for the device to write an event to its timeline (the file deviced
  // keeps), or for a signal: a wait the device's clock sees end the moment an event is written.
  void awaitNews(double seconds);

  const std::vector<platform::TimelineEvent> &events() const { return events_; }
  const DeviceClock &clock() const { return clock_; }

private:
  uint64_t next_ = 0; // the index of the next event to read
  int news_ = -1;     // an inotify descriptor watching the timeline file, once read() began
  std::vector<platform::TimelineEvent> events_;
  DeviceClock clock_;
};

} // namespace bm::sim
