// Property lists as JSON, for the pages: the preferences in the live feed, the Settings panes in
// the device's description.
#pragma once

#include <objc/runtime.h>

#include <nlohmann/json.hpp>

namespace bm::sim {

// Dictionaries (their text keys only), arrays, strings, numbers and booleans; anything else,
// nil among them, is null.
nlohmann::json toJson(id value);

} // namespace bm::sim
