// bmsim serve's feed: what every page is told of the device, in the order it happened, as
// server-sent events: the timeline's events (each with its index as its id), the preferences
// file's values whenever they change, the run's status, and the device's clock meanwhile.
#pragma once

#include "device_timeline.h"

#include "bm/timeline.h"
#include "objc/threads.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace bm::sim {

class Feed {
public:
  // Made on the device's thread.
  Feed() = default;

  // The device's thread, after every read of the timeline: the events just read (often none) and
  // the device's clock as they tell it; the preferences file is read again when its time or size
  // has changed.
  void publish(const std::vector<platform::TimelineEvent> &fresh, DeviceClock clock);
  // The scenario file's run: {"file", "playing"}, then with "held" once it has ended.
  void setStatus(const nlohmann::json &status);
  // Every stream ends at its next turn, and every wait returns.
  void stop();

  // Any thread: waits until there is news (an event, the preferences, the status, the stop) that
  // came after the count seen, or the timeout passed; answers the count of news now.
  uint64_t waitForNews(uint64_t seen, std::chrono::milliseconds timeout);

  // One page's place in the feed.
  class Stream {
  public:
    // Without waiting: the server-sent events that came since the last turn and the device's
    // clock after them, or nothing once the feed has stopped.
    std::optional<std::string> next();

  private:
    friend class Feed;
    Stream(Feed &feed, size_t next) : feed_(feed), next_(next) {}
    Feed &feed_;
    size_t next_;                      // the index of the next event to send
    uint64_t preferencesSeen_ = ~0ull; // the versions sent last
    uint64_t statusSeen_ = ~0ull;
  };
  // A stream from the event after lastEventId (what a reconnecting browser sends), else from the
  // first; the feed must outlive it.
  Stream stream(std::optional<size_t> lastEventId) {
    return Stream(*this, lastEventId ? *lastEventId + 1 : 0);
  }

private:
  // The preferences file as JSON when it changed since the last look, else empty.
  std::string readPreferences();

  std::mutex lock_;
  std::condition_variable changed_;
  // Guarded by lock_.
  std::vector<std::string> events_; // as JSON, in order
  std::string preferences_ = "{}";
  uint64_t preferencesVersion_ = 0;
  std::string status_ = "{}";
  uint64_t statusVersion_ = 0;
  DeviceClock clock_;
  uint64_t news_ = 0; // counts what waitForNews waits for
  bool stopping_ = false;
  // The device's thread only: the preferences file as last looked at.
  objc::ThreadChecker deviceThread_;
  std::filesystem::file_time_type stamp_{};
  uintmax_t size_ = ~uintmax_t{0};
};

} // namespace bm::sim
