/*
 * Turns the actions the device plays, and the events that follow them, into a Recording that can
 * be written out as a scenario file. Server threads switch it on and off and save, while the
 * device's thread feeds it, so lock_ guards the recording and its stop time. Two atomic flags let
 * the device's thread leave without the lock while nothing is recorded. Each change ends in
 * tellPages, which sends the whole list of lines again.
 */
#include "recorder.h"

#include "bm/files.h"

#include <stdexcept>
#include <system_error>

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace bm::sim {

namespace {

// The most recordings one folder takes, recording-1.scn to this.
constexpr int kMaxFiles = 10000;
// Seconds after a recording ends in which what came of its last action is still taken.
constexpr double kAfterStop = 10;

const char *kindName(Recording::Line::Kind kind) {
  switch (kind) {
  case Recording::Line::Kind::Device:
    return "device";
  case Recording::Line::Kind::Action:
    return "action";
  case Recording::Line::Kind::Wait:
    return "wait";
  case Recording::Line::Kind::Expectation:
    return "expectation";
  }
  return "";
}

} // namespace

Recorder::Recorder(Feed &feed, DeviceOptions device, fs::path folder)
    : feed_(feed), device_(std::move(device)), folder_(std::move(folder)) {
  std::lock_guard<std::mutex> guard(lock_);
  tellPages();
}

void Recorder::record(bool on) {
  std::lock_guard<std::mutex> guard(lock_);
  const double now = feed_.clock().now();
  if (on)
    recording_ = std::make_unique<Recording>(device_, now);
  else
    stoppedAt_ = now;
  on_ = on;
  // Stays true after a stop, so that observed can still take late events. It is false when nothing
  // was ever recorded, which keeps observed from following a null recording_.
  observing_ = recording_ != nullptr;
  tellPages();
}

Actions::Answer Recorder::save(const std::set<int> &dropped) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!recording_ || recording_->empty())
    return Actions::refused(409, "nothing was recorded: no action was played while recording");
  const std::string text = recording_->text(dropped);
  std::error_code error;
  const fs::path folder = fs::absolute(folder_, error);
  // The first free number is taken, so a gap is filled: with 1 and 3 there, 2 is written. An error
  // from exists ends the loop through its condition, and its message goes into the 500.
  for (int number = 1; number <= kMaxFiles && !error; ++number) {
    const fs::path file = folder / ("recording-" + std::to_string(number) + ".scn");
    if (fs::exists(file, error) || error)
      continue;
    try {
      platform::writeFileWhole(file.string(), text);
    } catch (const std::runtime_error &why) {
      return Actions::refused(500, why.what());
    }
    return {200, {{"file", file.string()}, {"text", text}}};
  }
  return Actions::refused(500, "no new file can be made in " + folder_.string() +
                                   (error ? ": " + error.message() : ""));
}

void Recorder::played(const Command &command, double began, double ended) {
  if (!on_)
    return;
  std::lock_guard<std::mutex> guard(lock_);
  // Looked at again because record may have ended the recording between the first look and the
  // lock.
  if (!on_)
    return;
  recording_->played(command, began, ended);
  tellPages();
}

void Recorder::observed(const std::vector<platform::TimelineEvent> &fresh) {
  if (!observing_ || fresh.empty())
    return;
  std::lock_guard<std::mutex> guard(lock_);
  bool kept = false;
  for (const platform::TimelineEvent &event : fresh) {
    if (!observing_)
      break;
    // Stopped at 50, an event at 60 is still kept; one at 60.5 ends the observing, and the rest of
    // the batch is skipped.
    if (!on_ && event.seconds > stoppedAt_ + kAfterStop)
      observing_ = false;
    else
      kept = recording_->observed(event) || kept;
  }
  if (kept)
    tellPages();
}

void Recorder::tellPages() {
  json lines = json::array();
  if (recording_)
    for (const Recording::Line &line : recording_->lines()) {
      json told{{"kind", kindName(line.kind)}, {"text", line.text}};
      if (line.kind == Recording::Line::Kind::Expectation)
        told["expectation"] = line.expectation;
      lines.push_back(told);
    }
  feed_.tell("recording", {{"recording", on_.load()}, {"lines", lines}});
}

} // namespace bm::sim
