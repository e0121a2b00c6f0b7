// bmsim explore: random walks of the scenario language's own actions on fresh devices, each
// checked against the model of what the library promises (explore_model.h); a walk that breaks a
// promise is shrunk to a short scenario that still breaks it and written out, playable with
// bmsim run.
#pragma once

#include "command_line.h"

namespace bm::sim::explore {

// bmsim explore. Answers 0 when no walk broke a promise, 1 when one did (its shortest scenario
// written to the --out folder and shown), 2 for bad input.
int exploreCommand(const ExploreOptions &options);

} // namespace bm::sim::explore
