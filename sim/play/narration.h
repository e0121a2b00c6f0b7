// How a run tells what happens on the device as it happens: every event as a line, or, for the
// demo's story, what a person would notice, in words.
#pragma once

#include "bm/timeline.h"

#include <map>
#include <string>

namespace bm::sim {

enum class Narration {
  Events, // every event as a line: time, process, event and fields
  Story,  // the demo: headings and what a person would notice, in words
  Shell,  // as Events, with the Settings panes shown as lists of their rows
  Live, // bmsim serve's terminal: as Events, without the applications' ticks (its page draws them)
};

// The event's fields as " KEY=VALUE…", a value with a space in double quotes.
std::string fieldsText(const platform::TimelineEvent &event);

// Tells the events of one run on standard output, in order.
class Narrator {
public:
  explicit Narrator(Narration narration) : narration_(narration) {}
  Narration narration() const { return narration_; }

  void tell(const platform::TimelineEvent &event);
  // What a person would notice, in words; empty for what the story leaves out.
  std::string inWords(const platform::TimelineEvent &event);

private:
  Narration narration_;
  std::map<std::string, int> ticks_; // by application: the ticks it has played, for the story
};

} // namespace bm::sim
