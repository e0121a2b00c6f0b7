// A timeline event as JSON, as the run record and the page's feed write it and bmsim explore
// reads it back: {"seconds", "process", "name", "fields" ({KEY: VALUE})}.
#pragma once

#include "bm/timeline.h"

#include <nlohmann/json.hpp>

namespace bm::sim {

nlohmann::json eventJson(const platform::TimelineEvent &event);

// The event eventJson wrote; throws nlohmann::json::exception for what is no such object.
platform::TimelineEvent eventFromJson(const nlohmann::json &event);

} // namespace bm::sim
