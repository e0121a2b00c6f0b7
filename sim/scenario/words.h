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
// length away (one edit at least, two at most); empty otherwise, and for a word that is known.
std::string nearestWord(std::string_view word, const std::vector<std::string_view> &known);

// " (did you mean NEAREST?)" to end a message with, or nothing.
std::string didYouMean(std::string_view word, const std::vector<std::string_view> &known);

// The same, over any range of strings (a set of names, a table's names).
template <class Words> std::string didYouMean(std::string_view word, const Words &known) {
  return didYouMean(word, std::vector<std::string_view>(std::begin(known), std::end(known)));
}

// Text laid out in lines of at most width columns, each after indent spaces (the first after
// first spaces); a word longer than a line stands alone.
std::string wrapped(std::string_view text, size_t first, size_t indent, size_t width = 100);

} // namespace bm::sim
