// Plays scenario commands on a simulated device and checks their expectations against the
// device's timeline.
#pragma once

#include "device_timeline.h"
#include "narration.h"
#include "scenario.h"
#include "simulated_device.h"
#include "verbs.h"

#include "bm/timeline.h"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace bm::sim {

struct SectionResult {
  std::string title;
  bool held = true;
};

// A line as it was played: when, and what came of it.
struct PlayedLine {
  enum class Outcome {
    Done,   // a command that is not an expectation, played
    Held,   // an expectation that held
    Failed, // an expectation that did not
    Error,  // the device failed, or the run was interrupted, while it played
  };
  int line = 0;
  Verb verb = Verb::Section;
  Outcome outcome = Outcome::Error;
  // Why an expectation failed or the device did; what a command could not do (a copy refused).
  std::string why;
  std::chrono::steady_clock::time_point began, ended;
  // The events, by index, that an expectation looked at: from the last line that is not one to
  // the end of its wait; for any other line, those that came while it played.
  size_t eventsFrom = 0, eventsTo = 0;
};

class Runner {
public:
  Runner(Narration narration, bool keep);
  ~Runner();

  // Plays the commands in order. Answers 0 when every expectation held, 1 when one did not (or
  // the device failed), after saying why: at once, or, with onToNextSection, after going on
  // with the next section.
  int play(const std::vector<Command> &commands, bool onToNextSection = false);
  // Plays one command, recorded among played(); false when it was an expectation that failed.
  bool play(const Command &command);
  // What the last command played could not do, in words (a copy refused); empty when it did all.
  const std::string &shortfall() const { return shortfall_; }
  // Shows what happened meanwhile for a while, reading the timeline every pollSeconds (0: as
  // often as a wait reads it).
  void idle(double seconds, double pollSeconds = 0);

  // Called on this thread after every read of the timeline, with the events just read (often
  // none) and the device's clock as they tell it: bmsim serve hands them to the page.
  using Watcher =
      std::function<void(const std::vector<platform::TimelineEvent> &fresh, DeviceClock clock)>;
  void watch(Watcher watcher) { watcher_ = std::move(watcher); }

  const std::vector<SectionResult> &sections() const { return sections_; }
  // Every line played so far, in order, and every event read.
  const std::vector<PlayedLine> &played() const { return played_; }
  const std::vector<platform::TimelineEvent> &events() const { return timeline_.events(); }
  // The device's time as the events read so far tell it: each was read at most a poll after it
  // came.
  const DeviceClock &clock() const { return timeline_.clock(); }
  bool booted() const { return device_ != nullptr; }
  // The booted device's folder; empty before one booted.
  std::filesystem::path deviceRoot() const {
    return device_ ? device_->root() : std::filesystem::path();
  }
  // The booted device's options; the default device's before one booted.
  DeviceOptions deviceOptions() const { return device_ ? device_->options() : DeviceOptions{}; }

private:
  // Plays a command; false when it was an expectation that failed.
  using Player = bool (Runner::*)(const Command &command);
  // A player for every verb, by its number; none for repeat and end.
  static constexpr std::array<Player, kVerbCount> players();
  bool playDevice(const Command &command);
  bool playSection(const Command &command);
  bool playPreference(const Command &command);
  bool playPreferencesFile(const Command &command);
  bool playControl(const Command &command);
  bool playCopy(const Command &command);
  bool playSettings(const Command &command);
  bool playHostile(const Command &command);
  bool playRestart(const Command &command);
  bool playReboot(const Command &command);
  bool playWait(const Command &command);
  bool playExpect(const Command &command);
  bool playExpectNo(const Command &command);

  // Hands the command to its verb's player.
  bool dispatch(const Command &command);
  void readEvents();
  // Whether an event from index from on matches; waits up to seconds for one.
  bool awaitMatch(const EventPattern &pattern, size_t from, double seconds);
  // The index of the first event from index from on that matches, waiting up to seconds for one.
  std::optional<size_t> awaitEvent(const EventPattern &pattern, size_t from, double seconds);
  void fail(const Command &command, const std::string &why);

  Narrator narrator_;
  bool keep_;
  std::unique_ptr<SimDevice> device_;
  DeviceTimeline timeline_;
  size_t since_ = 0; // the first event after the last command that is not an expectation
  std::string shortfall_;
  std::vector<SectionResult> sections_;
  Watcher watcher_;
  std::vector<PlayedLine> played_;
};

bool matches(const EventPattern &pattern, const platform::TimelineEvent &event);

} // namespace bm::sim
