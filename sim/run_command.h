// bmsim run and bmsim matrix: scenario files played on devices of their own, their runs
// recorded, drawn as pages, written as traces, and tabled by generation.
#pragma once

#include "bm/files.h"
#include "command_line.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace bm::sim {

// bmsim run. Answers the exit status: 0 every expectation held, 1 one failed (or a device did),
// 2 bad input, said before anything boots.
int runCommand(const RunOptions &options);

// bmsim matrix. The same exit statuses.
int matrixCommand(const MatrixOptions &options);

// Shared by both, and by bmsim explore.

// A scenario file's whole text; throws BadInput when it cannot be read.
std::string readScenarioFile(const std::string &path);
// The record a child run left (--results); null when it left none that can be read.
nlohmann::json readRecord(const std::string &path);

} // namespace bm::sim
