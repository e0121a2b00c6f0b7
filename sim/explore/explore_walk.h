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

// A walk's scenario text: its device line, then one action a line, then a wait for what its last
// actions promise. The same seed gives the same walk.
std::string randomWalk(uint64_t seed, const WalkOptions &options);

} // namespace bm::sim::explore
