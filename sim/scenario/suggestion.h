// "Did you mean …?": the known word nearest to one that is not known, for a message that refuses
// it. For the scenario language and bmsim's command line alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bm::sim {

// The edits (a character put in, taken out or changed, or two beside each other swapped) that
// turn a into b.
size_t editDistance(std::string_view a, std::string_view b);

// The candidate nearest to word, when one is near enough to be what was meant: within a third of
// its length in edits (at least one, at most two), or one that word begins, or that begins with
// word; the first of those equally near. Empty when none is.
std::string nearest(std::string_view word, const std::vector<std::string> &candidates);

// " (did you mean CANDIDATE?)" for nearest(), empty when there is none; the candidate written as
// shown(candidate).
std::string didYouMean(std::string_view word, const std::vector<std::string> &candidates,
                       std::string (*shown)(const std::string &) = nullptr);

} // namespace bm::sim
