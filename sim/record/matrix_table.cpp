/*
 * Looks up the outcome of each planned section at each generation and gives the grid as printed
 * text or as JSON. Both outputs go through one lookup, which pairs a section with its result by
 * position, so a run's list must follow the plan's order. The printed form shortens long titles
 * and outcome words; the JSON keeps them whole.
 */
#include "matrix_table.h"

#include <algorithm>
#include <cstdio>

using json = nlohmann::json;

namespace bm::sim {

namespace {

// How a cell of the table reads.
const char *cellText(const std::string &outcome) {
  if (outcome == "held")
    return "held";
  if (outcome == "failed")
    return "FAILED";
  if (outcome == "n/a")
    return "n/a";
  return "-"; // not played: the run ended before it, or left no record
}

// Width counts bytes and must be at least 3, or the subtraction wraps; printTable passes 7 or
// more. An 80-byte title at width 72 keeps up to 69 bytes plus three dots.
std::string clip(const std::string &text, size_t width) {
  if (text.size() <= width)
    return text;
  // Cut between UTF-8 characters.
  size_t end = width - 3;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return text.substr(0, end) + "...";
}

// Every generation needs an entry in runs, as at() throws without one; a null record or a list
// that stopped short gives "not-played".
std::string outcomeOf(const Matrix &matrix, size_t section, const std::string &generation) {
  const json &run = matrix.runs.at(generation);
  if (run.is_null() || section >= run["sections"].size())
    return "not-played";
  return run["sections"][section].value("outcome", "not-played");
}

} // namespace

void printTable(const Matrix &matrix) {
  // Seven is the length of the heading "Section", so the column never gets narrower than it.
  size_t width = 7;
  for (const PlannedSection &section : matrix.sections)
    width = std::max(width, std::min<size_t>(section.title.size(), 72));
  std::printf("\n%s at each generation\n\n%-*s", matrix.file.c_str(), int(width), "Section");
  for (const std::string &generation : matrix.generations)
    std::printf("  %-6s", generation.c_str());
  std::printf("\n");
  for (size_t s = 0; s < matrix.sections.size(); ++s) {
    std::printf("%-*s", int(width), clip(matrix.sections[s].title, width).c_str());
    for (const std::string &generation : matrix.generations)
      std::printf("  %-6s", cellText(outcomeOf(matrix, s, generation)));
    std::printf("\n");
  }
  // What failed, in the runs' own words.
  for (const std::string &generation : matrix.generations) {
    const json &run = matrix.runs.at(generation);
    // A null record has no "played" list to walk, so the loop moves on.
    if (run.is_null()) {
      std::printf("iOS %s: the run left no record\n", generation.c_str());
      continue;
    }
    for (const json &line : run["played"])
      if (line["outcome"] == "failed" || line["outcome"] == "error")
        std::printf("iOS %s: line %d: %s\n", generation.c_str(), line["line"].get<int>(),
                    line.value("why", "").c_str());
  }
  std::fflush(stdout);
}

json tableJson(const Matrix &matrix) {
  json sections = json::array();
  for (size_t s = 0; s < matrix.sections.size(); ++s) {
    json outcomes = json::object();
    for (const std::string &generation : matrix.generations)
      outcomes[generation] = outcomeOf(matrix, s, generation);
    sections.push_back({{"title", matrix.sections[s].title},
                        {"line", matrix.sections[s].line},
                        {"generations", matrix.sections[s].generations},
                        {"outcomes", outcomes}});
  }
  return {{"file", matrix.file}, {"generations", matrix.generations}, {"sections", sections}};
}

} // namespace bm::sim
