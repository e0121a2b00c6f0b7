#include "suggestion.h"

#include <algorithm>

namespace bm::sim {

size_t editDistance(std::string_view a, std::string_view b) {
  // The optimal string alignment distance, three rows at a time.
  std::vector<size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j)
    last[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t changed = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + changed});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        row[j] = std::min(row[j], before[j - 2] + 1);
    }
    std::swap(before, last);
    std::swap(last, row);
  }
  return last[b.size()];
}

std::string nearest(std::string_view word, const std::vector<std::string> &candidates) {
  if (word.empty())
    return {};
  const size_t allowed = std::clamp<size_t>(word.size() / 3, 1, 2);
  const std::string *best = nullptr;
  size_t bestDistance = allowed + 1;
  for (const std::string &candidate : candidates) {
    size_t distance = editDistance(word, candidate);
    // A word cut short, or one with more after it, is as near as one edit.
    if (distance > 1 && word.size() >= 3 &&
        (candidate.starts_with(word) || word.starts_with(candidate)))
      distance = 1;
    if (distance < bestDistance && distance > 0) {
      best = &candidate;
      bestDistance = distance;
    }
  }
  return best ? *best : std::string();
}

std::string didYouMean(std::string_view word, const std::vector<std::string> &candidates,
                       std::string (*shown)(const std::string &)) {
  const std::string found = nearest(word, candidates);
  if (found.empty())
    return {};
  return " (did you mean " + (shown ? shown(found) : found) + "?)";
}

} // namespace bm::sim
