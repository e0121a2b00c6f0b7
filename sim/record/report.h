// Pages a person opens from disk: a scenario's run drawn as tracks over time beside its lines, an
// index of several runs, and a matrix of generations. Each page holds its style, its scripts
// (the live page's own modules, state.js among them) and its data: it needs no other file and no
// network.
#pragma once

#include <nlohmann/json.hpp>

#include <set>
#include <string>

namespace bm::sim {

// Writes a run's page (run: a runRecord) to path. Throws std::runtime_error, saying why.
void writeRunPage(const std::string &path, const nlohmann::json &run);

// Writes the index of several runs: entries [{"page" (the run's page, beside the index),
// "run" (its runRecord, or null when the run left none)}].
void writeIndexPage(const std::string &path, const nlohmann::json &entries);

// Writes a matrix's page: {"file", "generations" ([ios…]), "sections" ([{"title", "line",
// "generations"}]), "runs" ({ios: runRecord or null})}.
void writeMatrixPage(const std::string &path, const nlohmann::json &matrix);

// The name of a scenario's page within a folder: the file's name without ".scn", then ".html",
// with a number added when taken already holds it; the name is added to taken.
std::string pageName(const std::string &scenario, std::set<std::string> &taken);

// Makes folder (with its parents) and checks that a file can be written in it. Throws
// std::runtime_error, saying why.
void prepareFolder(const std::string &folder);

} // namespace bm::sim
