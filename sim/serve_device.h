// What bmsim serve's page is told of the device before it boots (GET /api/device).
#pragma once

#include "scenario.h"

#include <nlohmann/json.hpp>

#include <string>

namespace bm::sim {

// Its options, its applications and the settings bundle's specifier files.
nlohmann::json describeDevice(const DeviceOptions &options, const std::string &file);

} // namespace bm::sim
