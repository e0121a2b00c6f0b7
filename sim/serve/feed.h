// bmsim serve's feed: what every page is told of the device, in the order it happened, as
// server-sent events: the timeline's events (each with its index as its id), the preferences
// file's values whenever they change ("preferences"), the run's status ("status"), the page's
// recording ("recording"), and the device's clock meanwhile ("clock": the device's time and the
// wall clock's since it booted, and the clock's mode).
#pragma once

#include "device_timeline.h"

#include "bm/timeline.h"
#include "objc/threads.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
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
  // Any thread: tells every page value as the named event, now and to every page that opens
  // later: "status", the scenario file's run ({"file", "playing"}, then with "held" once it has
  // ended), or "recording".
  void tell(const std::string &name, const nlohmann::json &value);
  // Any thread: the device's clock as last told.
  DeviceClock clock();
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
    size_t next_;                          // the index of the next event to send
    std::map<std::string, uint64_t> seen_; // the version of each told value sent last
  };
  // A stream from the event after lastEventId (what a reconnecting browser sends), else from the
  // first; the feed must outlive it.
  Stream stream(std::optional<size_t> lastEventId) {
    return Stream(*this, lastEventId ? *lastEventId + 1 : 0);
  }

private:
  // The preferences file as JSON when it changed since the last look, else empty.
  std::string readPreferences();
  // With lock_ held: a told value, when it differs from the last.
  void tellLocked(const std::string &name, std::string data);

  std::mutex lock_;
  std::condition_variable changed_;
  // Guarded by lock_.
  std::vector<std::string> events_; // as JSON, in order
  struct Told {
    std::string data; // as JSON
    uint64_t version = 0;
  };
  std::map<std::string, Told> told_{{"preferences", {"{}"}}, {"status", {"{}"}}};
  DeviceClock clock_;
  double wallAtBoot_ = -1; // the wall clock's seconds when the device booted, once told
  uint64_t news_ = 0;      // counts what waitForNews waits for
  bool stopping_ = false;
  // The device's thread only: the preferences file as last looked at.
  objc::ThreadChecker deviceThread_;
  std::filesystem::file_time_type stamp_{};
  uintmax_t size_ = ~uintmax_t{0};
};

} // namespace bm::sim
