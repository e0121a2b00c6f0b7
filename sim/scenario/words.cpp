#include "words.h"

#include <algorithm>
#include <numeric>

namespace bm::sim {

size_t editDistance(std::string_view a, std::string_view b) {
  // Three rows of the table: two before this one, for a swap of neighbours.
  std::vector<size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
  std::iota(last.begin(), last.end(), 0);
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

std::string nearestWord(std::string_view word, const std::vector<std::string_view> &known) {
  if (word.empty())
    return {};
  const size_t most = std::clamp<size_t>(word.size() / 3, 1, 2);
  std::string_view nearest;
  size_t nearestDistance = most + 1;
  for (const std::string_view candidate : known) {
    if (candidate == word)
      return {};
    // A word cut short, or one with more after it, is as near as one edit.
    const bool cut =
        word.size() >= 3 && (candidate.starts_with(word) || word.starts_with(candidate));
    // No nearer than their lengths differ: a long word costs nothing to refuse.
    if (!cut &&
        std::max(word.size(), candidate.size()) - std::min(word.size(), candidate.size()) > most)
      continue;
    const size_t distance = cut ? 1 : editDistance(word, candidate);
    if (distance < nearestDistance) {
      nearest = candidate;
      nearestDistance = distance;
    }
  }
  return std::string(nearest);
}

std::string didYouMean(std::string_view word, const std::vector<std::string_view> &known,
                       Shown shown) {
  const std::string nearest = nearestWord(word, known);
  if (nearest.empty())
    return {};
  return " (did you mean " + (shown ? shown(nearest) : nearest) + "?)";
}

std::string wrapped(std::string_view text, size_t first, size_t indent, size_t width) {
  std::string out, line(first, ' ');
  bool empty = true;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find(' ', at), text.size());
    const std::string_view word = text.substr(at, end - at);
    at = end + 1;
    if (word.empty())
      continue;
    if (!empty && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line.assign(indent, ' ');
      empty = true;
    }
    line += empty ? std::string(word) : " " + std::string(word);
    empty = false;
  }
  return out + line + "\n";
}

} // namespace bm::sim
