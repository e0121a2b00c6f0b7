/*
 * Keeps failures between runs as a JSON object whose "failures" array holds one object per
 * failure; what writeMemory writes, readMemory takes back in the same order, so the four keys must
 * match in both.
 */
#include "failure_memory.h"

#include "bm/files.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace bm::sim::explore {

namespace {

// 16 * 1,048,576 = 16,777,216 bytes; a file of exactly this size is still read. The error text
// below repeats the limit in words.
constexpr std::uintmax_t kLargest = 16 << 20;

} // namespace

std::vector<Remembered> readMemory(const std::string &path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error))
    return {};
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size > kLargest)
    throw MemoryError(path + ": " + (error ? error.message() : "larger than 16 MiB"));
  // A file that fails to open gives empty text, which the parser refuses, so it too ends as a
  // MemoryError.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<Remembered> failures;
  try {
    const nlohmann::json json = nlohmann::json::parse(text.str());
    // One entry with a missing key or a wrong type throws, and none of the list is returned.
    for (const nlohmann::json &failure : json.at("failures"))
      failures.push_back({failure.at("promise").get<std::string>(),
                          failure.at("seed").get<uint64_t>(), failure.at("walk").get<std::string>(),
                          failure.at("file").get<std::string>()});
  } catch (const nlohmann::json::exception &problem) {
    throw MemoryError(path + ": not a memory of bmsim explore's failures (" + problem.what() + ")");
  }
  return failures;
}

void writeMemory(const std::string &path, const std::vector<Remembered> &failures) {
  nlohmann::json list = nlohmann::json::array();
  for (const Remembered &failure : failures)
    list.push_back({{"promise", failure.promise},
                    {"seed", failure.seed},
                    {"walk", failure.walk},
                    {"file", failure.file}});
  platform::writeFileWhole(path, nlohmann::json{{"failures", list}}.dump(2) + "\n");
}

} // namespace bm::sim::explore
