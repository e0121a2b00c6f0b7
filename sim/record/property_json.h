// Property lists as JSON, for bmsim serve's page.
#pragma once

#include <objc/runtime.h>

#include <nlohmann/json.hpp>

namespace bm::sim {

// Dictionaries (their text keys only), arrays, strings, numbers and booleans; anything else,
// nil among them, is null.
nlohmann::json toJson(id value);

} // namespace bm::sim
