/*
 * Builds the CLI11 validators for option values: numbers within bounds, words from a list, and
 * releases. Each answers an empty string to let a value through, or the complaint to show. The
 * number and word checks leave the value as typed, while the release checks also rewrite it in
 * place, so what reads the option afterwards sees the full release name.
 */
#include "option_checks.h"

#include "generations.h"
#include "words.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace bm::sim {

// Fifteen significant digits print 0.1 as 0.1 and 60 as 60; seventeen would show the rounding of
// the binary value.
std::string numberText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

namespace {

std::string numberProblem(const std::string &text, const Bound &bound) {
  double value = 0;
  const char *end = text.data() + text.size();
  const std::from_chars_result read = std::from_chars(text.data(), end, value);
  // The end test refuses trailing text such as "5s", and the finite test is needed because
  // from_chars also reads "inf" and "nan".
  if (text.empty() || read.ec == std::errc::invalid_argument || read.ptr != end ||
      !std::isfinite(value))
    return "\"" + text + "\" is not a number";
  // Judged by the characters, not the value: "5.0" and "1e3" are refused where a whole number is
  // asked.
  if (bound.whole && (text.find_first_not_of("-0123456789") != std::string::npos))
    return "\"" + text + "\" is not a whole number";
  // For "1e999" from_chars leaves value at 0, which may lie within the bounds, so the error code
  // has to be tested as well. With above set, low itself is refused.
  const bool inside = (bound.above ? value > bound.low : value >= bound.low) &&
                      value <= bound.high && read.ec != std::errc::result_out_of_range;
  if (inside)
    return {};
  const std::string kind = bound.whole ? "a whole number" : "a number";
  const std::string range =
      bound.above ? "above " + numberText(bound.low) + " and at most " + numberText(bound.high)
                  : "from " + numberText(bound.low) + " to " + numberText(bound.high);
  return "takes " + kind + " " + range + ", not " + text;
}

// A release as a person may write it: "7" for 7.0, where 7.0 is one.
std::string releaseNamed(const std::string &word) {
  const std::vector<std::string> &known = knownGenerations();
  if (!word.empty() && word.find_first_not_of("0123456789") == std::string::npos &&
      std::find(known.begin(), known.end(), word + ".0") != known.end())
    return word + ".0";
  return word;
}

} // namespace

CLI::Validator number(const Bound &bound) {
  // The bound is captured by copy, as the validator runs after this call has returned.
  return CLI::Validator([bound](std::string &text) { return numberProblem(text, bound); }, "");
}

CLI::Validator oneOf(std::vector<std::string> words) {
  return CLI::Validator(
      [words](std::string &text) -> std::string {
        if (std::find(words.begin(), words.end(), text) != words.end())
          return {};
        std::string list;
        for (const std::string &word : words)
          list += (list.empty() ? "" : ", ") + word;
        return "\"" + text + "\" is not one of " + list + didYouMean(text, words);
      },
      "");
}

// A list of generations as generationsIn reads it, each release in it named as releaseNamed
// names it; the list is rewritten so.
CLI::Validator generationList() {
  return CLI::Validator(
      [](std::string &list) -> std::string {
        std::string named, word;
        // The added comma closes the last word inside the loop and is taken off again below. Where
        // 7.0, 8.0 and 9.0 are known, "7,8-9" becomes "7.0,8.0-9.0". Empty words pass through for
        // generationsIn to judge.
        for (const char c : list + ",") {
          if (c != ',' && c != '-') {
            word += c;
            continue;
          }
          named += releaseNamed(word) + c;
          word.clear();
        }
        named.pop_back();
        try {
          // Called for the exception alone; the list is rewritten only after it passes.
          generationsIn(named);
        } catch (const std::invalid_argument &error) {
          return error.what();
        }
        list = named;
        return {};
      },
      "");
}

// One release, for the one run it plays.
CLI::Validator oneGeneration() {
  return CLI::Validator(
      [](std::string &release) -> std::string {
        // The name changes only into a known release, so an unknown one appears in the complaint
        // as typed.
        release = releaseNamed(release);
        const std::vector<std::string> &known = knownGenerations();
        if (std::find(known.begin(), known.end(), release) != known.end())
          return {};
        std::string list;
        for (const std::string &name : known)
          list += (list.empty() ? "" : " ") + name;
        return "unknown iOS version \"" + release + "\" (known: " + list + ")" +
               (release.find_first_of(",-") != std::string::npos
                    ? "; a run plays one version, bmsim matrix a list"
                    : "");
      },
      "");
}

// Every command and option, with what it does and its default; what the reading fills.

} // namespace bm::sim
