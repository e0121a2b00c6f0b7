// The walks of bmsim explore: random sequences of the scenario language's own actions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bm::sim::explore {

struct WalkOptions {
  size_t steps = 25;
  std::vector<std::string> generations; // one is drawn for each walk
};

// A value of a promise's condition that a walk brought about, then took the promise's action in.
struct Reached {
  std::string promise, condition, value; // condition and value empty: a promise without any
  std::string app;                       // the application the situation was about
  size_t line = 0; // the walk's line (0 is the device line) where the action began
};

struct Walk {
  std::string text;
  std::vector<Reached> reached;
};

// A walk's scenario text: its device line, then one action a line, then a wait for what its last
// actions promise. The same seed gives the same walk.
std::string randomWalk(uint64_t seed, const WalkOptions &options);
// The same walk, with the situations it reached.
Walk randomWalkReaching(uint64_t seed, const WalkOptions &options);

} // namespace bm::sim::explore
