// Platform generations in a scenario: which generations a section is for, and a scenario made
// ready to play at one generation (its own, or another one that bmsim matrix chooses).
#pragma once

#include "scenario.h"

#include <string>
#include <vector>

namespace bm::sim {

// The names of the iOS releases a device can be (releases()), oldest first: 4.0 … 8.0.
const std::vector<std::string> &knownGenerations();

// A list of generations as a person writes it: releases and ranges, separated by commas
// ("4.2-5.1,7.0"); a range takes every release between its ends, both included, and an open end
// ("6.0-", "-5.1") runs to the newest or from the oldest; "all" is every release. Answers the
// releases named, oldest first, each once. Throws std::invalid_argument, saying why.
std::vector<std::string> generationsIn(const std::string &list);

// Whether a device of platform version coreFoundation lies within the releases of list
// (generationsIn): between the oldest and the newest named, at or above each range's first
// release and at or below its last one.
bool generationApplies(const std::string &list, double coreFoundation);

// A section of a scenario, as its line names it.
struct PlannedSection {
  std::string title;
  int line = 0;
  std::string generations; // as written after "ios=", empty for every generation
  bool applies = true;     // at the device the scenario plays on
};

// A scenario ready to play: its text with the device line at the chosen generation and the
// lines of each section that is not for it left out (blank, so that every line keeps its
// number), its sections, and the device it plays on.
struct ScenarioPlan {
  std::string text;
  std::vector<PlannedSection> sections;
  DeviceOptions device;
};

// Plans text at ios ("7.0"), or at its own device line's generation when ios is empty (the default
// device's without one: parseScenario then says what is wrong). Throws ScenarioError for a device
// or section line that is wrong.
ScenarioPlan planScenario(const std::string &text, const InstalledApps &apps,
                          const std::string &ios = {});

} // namespace bm::sim
