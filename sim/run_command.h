// bmsim run and bmsim matrix: scenario files played on devices of their own, their runs
// recorded, drawn as pages, written as traces, and tabled by generation.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace bm::sim {

// bmsim run [--report DIR] [--failure-report DIR] [--trace FILE.json] [--ios VERSION]
// [--results FILE.json] [--keep-going] FILE...; words are those after "run". Answers the exit
// status: 0 every expectation held, 1 one failed (or a device did), 2 bad input, said before
// anything boots.
int runCommand(const std::vector<std::string> &words, bool keep);

// bmsim matrix [--ios all|LIST] [--report DIR] FILE; words are those after "matrix". The same
// exit statuses.
int matrixCommand(const std::vector<std::string> &words, bool keep);

// Shared by both.

// Bad input: said on standard error as "bmsim: WHY"; the command answers 2.
struct BadInput : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A scenario file's whole text; throws BadInput when it cannot be read.
std::string readScenarioFile(const std::string &path);
// A file written whole (through a file beside it, renamed over it); throws std::runtime_error.
void writeFileWhole(const std::string &path, const std::string &text);
// The record a child run left (--results); null when it left none that can be read.
nlohmann::json readRecord(const std::string &path);
// A new folder under /tmp, named from prefix; throws std::runtime_error.
std::string makeTempFolder(const std::string &prefix);

} // namespace bm::sim
