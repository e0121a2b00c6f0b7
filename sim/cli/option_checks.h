// The checks of bmsim's options that CLI11 runs as it reads them: numbers in their bounds, one
// word of a few, iOS releases as a person writes them. Each says what is wrong in words; the
// releases' checks also rewrite what was given into the releases' own names ("7" into "7.0").
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace bm::sim {

// A number as a person writes it: "5", "0.5", "1000000000".
std::string numberText(double value);

// What a number option takes: whole or not, and its bounds (low itself excluded when above).
struct Bound {
  double low, high;
  bool whole = true;
  bool above = false;
};

CLI::Validator number(const Bound &bound);
CLI::Validator oneOf(std::vector<std::string> words);
// One release, for the one run it plays.
CLI::Validator oneGeneration();
// A list of generations as generationsIn reads it.
CLI::Validator generationList();

} // namespace bm::sim
