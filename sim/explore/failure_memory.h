// What bmsim explore remembers of the violations it found, as Hypothesis keeps its database: each
// one's promise, walk seed and the walk itself, and the file written of it. The next run plays
// them first, so that a fault once found is checked again before any new walk, and forgets one
// that no longer breaks its promise.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace bm::sim::explore {

struct Remembered {
  std::string promise;
  uint64_t seed = 0;
  std::string walk; // the walk's whole text, as played
  std::string file; // the scenario written of it; empty when none could be
};

// A memory that cannot be read: its path and why.
struct MemoryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The failures remembered at path; none when there is no such file. Throws MemoryError for a file
// that is not such a memory, or larger than 16 MiB.
std::vector<Remembered> readMemory(const std::string &path);
// Writes them whole (platform::writeFileWhole); throws std::runtime_error.
void writeMemory(const std::string &path, const std::vector<Remembered> &failures);

} // namespace bm::sim::explore
