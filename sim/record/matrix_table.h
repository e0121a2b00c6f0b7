// bmsim matrix's table: a scenario's sections by generation, from the run records of its runs.
#pragma once

#include "generations.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace bm::sim {

struct Matrix {
  std::string file;
  std::vector<std::string> generations;
  std::vector<PlannedSection> sections;       // as the scenario names them
  std::map<std::string, nlohmann::json> runs; // by generation: its record, or null
};

// Prints the table, then what failed in each run's own words.
void printTable(const Matrix &matrix);

// The table as data, for pages and scripts: {"file", "generations", "sections": [{"title",
// "line", "generations", "outcomes": {ios: outcome}}]}.
nlohmann::json tableJson(const Matrix &matrix);

} // namespace bm::sim
