// What bmsim serve's page is told of the device before it boots (GET /api/device): what the
// device and its Settings app already know, decided here so that the page only draws it.
#pragma once

#include "scenario.h"

#include <nlohmann/json.hpp>

#include <string>

namespace bm::sim {

// {"ios", "cf" (the platform version as the device's boot event writes it), "backgroundTime",
//  "tweak", "file" (the scenario file playing, or empty),
//  "backboardd" (whether the device runs backboardd),
//  "assertionOwner" (the process that keeps the applications' task assertions),
//  "look" ("flat" from iOS 7 on, else "glossy": the status bar, the lock screen, the panes),
//  "apps" ([{"id", "name"}], by name),
//  "rootPane" (the settings entry's first pane),
//  "panes" ({CONTROLLER: {"title", "rows", "hidden"}}: the rows that the Settings app shows on
//           that pane of this device, filtered and with one row per application, and the hidden
//           group that the fourth drag past the root pane's end adds to it)}
nlohmann::json describeDevice(const DeviceOptions &options, const std::string &file);

} // namespace bm::sim
