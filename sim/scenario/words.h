// Words for a person, which the command line and the scenario language both say: "did you mean
// …?" for a misspelt word (the known word nearest it, when one is near enough to be what was
// meant), and text laid out in lines for a terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bm::sim {

// Edits from a to b: a letter added, dropped or changed, or two neighbours swapped, each one.
size_t editDistance(std::string_view a, std::string_view b);

// The known word fewest edits from word (the first of equals), if it is at most a third of word's
// length away (one edit at least, two at most); a word cut short, or one with more after it,
// counts as one edit away. Empty otherwise, and for a word that is known.
std::string nearestWord(std::string_view word, const std::vector<std::string_view> &known);

// " (did you mean NEAREST?)" to end a message with, or nothing; NEAREST written as shown(NEAREST)
// when shown is given (a field as "id=").
using Shown = std::string (*)(const std::string &);
std::string didYouMean(std::string_view word, const std::vector<std::string_view> &known,
                       Shown shown = nullptr);

// The same, over any range of strings (a set of names, a table's names).
template <class Words>
std::string didYouMean(std::string_view word, const Words &known, Shown shown = nullptr) {
  return didYouMean(word, std::vector<std::string_view>(std::begin(known), std::end(known)), shown);
}

// Text laid out in lines of at most width columns, each after indent spaces (the first after
// first spaces); a word longer than a line stands alone.
std::string wrapped(std::string_view text, size_t first, size_t indent, size_t width = 100);

} // namespace bm::sim
