// The device's timeline: the events that processes report, in order, also written to
// ROOT/timeline.log.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bm::deviced {

class Timeline {
public:
  ~Timeline();
  // Starts writing ROOT/timeline.log; without it the events are kept in memory only.
  void open(const std::string &root);
  // One event from a process; false for an empty line or one that holds a line break or NUL.
  bool report(const std::string &process, const std::string &line);
  size_t size() const { return events_.size(); }
  // The events from index from on, formatted, within limit bytes.
  std::string read(uint64_t from, size_t limit) const;

private:
  struct Event {
    uint64_t index;
    double seconds; // since the device booted
    std::string process;
    std::string line; // name, then tab-separated field=value pairs
  };
  static std::string format(const Event &event);

  std::chrono::steady_clock::time_point booted_ = std::chrono::steady_clock::now();
  std::vector<Event> events_;
  int fd_ = -1;
};

} // namespace bm::deviced
