// A run of bmsim explore: the failures remembered played first, then walks, `jobs` side by side
// until the count or the time is up; a violation counted only when its walk, played again, breaks
// the same promise, and then shrunk to a file that breaks it in every one of several plays, or
// reported as flaky with its seed and no file. --minutes bounds all of it, shrinking included.
#pragma once

#include "command_line.h"
#include "explore_report.h"
#include "scenario.h"

namespace bm::sim {

// Runs the exploration and answers its report; the failures it found are remembered for the next
// run. Throws std::runtime_error for a memory that cannot be read or written.
explore::ExploreReport runExploration(const ExploreOptions &options, const InstalledApps &apps);

} // namespace bm::sim
