// bmsim explore's plays: a walk or a candidate played as bmsim run plays a file, in a child bmsim
// with a device of its own, and judged from the record it leaves; and the oracle the shrinker
// asks, which plays its candidates so.
#pragma once

#include "explore_model.h"
#include "shrinker.h"

#include <string>

namespace bm::sim {

// A walk played: what the model saw, and what it found.
struct Outcome {
  explore::History history;
  std::vector<explore::Violation> found;
  explore::Coverage coverage;
  bool expectationFailed = false; // a line of the text that expects failed
};

// Plays text in folder (walk.scn, walk.log, walk.json there). Throws when the child left no record
// (its device did not boot, or it was interrupted).
Outcome playWalk(const std::string &text, const InstalledApps &apps, const std::string &folder,
                 bool keep);

// The first violation of the promise among those found, or null.
const explore::Violation *findPromise(const Outcome &outcome, const std::string &promise);

// Plays candidates for the shrinker, each slot in a folder of its own under folder, and says what
// they broke of one promise.
class DeviceOracle : public explore::Oracle {
public:
  DeviceOracle(const InstalledApps &apps, std::string folder, bool keep, std::string promise)
      : apps_(apps), folder_(std::move(folder)), keep_(keep), promise_(std::move(promise)) {}
  explore::Play play(const std::string &text, size_t slot) override;

private:
  const InstalledApps &apps_;
  const std::string folder_;
  const bool keep_;
  const std::string promise_;
};

} // namespace bm::sim
