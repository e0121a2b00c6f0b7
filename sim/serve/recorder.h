// bmsim serve's recording: while the page records, each action it has the device play, and what
// followed it, become a scenario (recording.h) that the page can save as a file and bmsim run can
// play again. Off unless the page turns it on, and then it costs a flag's look per read of the
// timeline.
#pragma once

#include "actions.h"
#include "feed.h"
#include "recording.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

namespace bm::sim {

class Recorder {
public:
  // For the device booted with device; saved files go into folder. The feed must outlive it.
  Recorder(Feed &feed, DeviceOptions device, std::filesystem::path folder);

  // A server thread: begins a new recording (the last one is forgotten), or ends the one going
  // (kept to be saved; what comes of its last action in the next few seconds is still taken).
  // Every page is told ("recording").
  void record(bool on);
  // A server thread: the recording, without the expectations numbered in dropped, written to a
  // new file of the folder: {"file", "text"}, or a 409 when no action was recorded.
  Actions::Answer save(const std::set<int> &dropped);

  // The device's thread: a line the page had played, from device seconds began to ended.
  void played(const Command &command, double began, double ended);
  // The device's thread: the events just read.
  void observed(const std::vector<platform::TimelineEvent> &fresh);

private:
  // With lock_ held: every page told what the recording holds now.
  void tellPages();

  Feed &feed_;
  const DeviceOptions device_;
  const std::filesystem::path folder_;
  // Read without the lock, to cost nothing while off: actions are recorded, events observed.
  std::atomic<bool> on_{false}, observing_{false};
  std::mutex lock_;
  // Guarded by lock_.
  std::unique_ptr<Recording> recording_;
  double stoppedAt_ = 0; // device seconds
};

} // namespace bm::sim
