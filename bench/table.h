// What every benchmark shares: the rows of the one table that scripts/bench prints, Google
// Benchmark's runs collected by name, and the quick switch.
//
// A row is one line on standard output, "BENCH" and seven fields separated by tabs: the figure,
// its value (the median of its runs), the baseline measured in the same run, their ratio, the
// goal, whether it is met ("met", "not met", or "-" where the figure is only reported) and the
// value's spread over its runs (least to most; "-" for a figure of one run).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace bm::bench {

void row(const std::string &figure, const std::string &value, const std::string &baseline,
         const std::string &ratio, const std::string &goal, const std::string &verdict,
         const std::string &spread = "-");

// One figure over several runs: the median is the figure (a single fast or slow run moves it
// little), the least and the most show the noise.
struct Sample {
  double median = 0, least = 0, most = 0;
  operator double() const { return median; }
  static Sample of(std::vector<double> values);
};
// "52.1 - 63.0 us": a sample's least and most, scaled, in the unit.
std::string spread(const Sample &sample, const char *unit, double scale = 1);

// "12.3 us", "1,234 /s" and the like: a number with three significant digits and a unit.
std::string amount(double value, const char *unit);
// "1.23x".
std::string times(double ratio);
std::string verdict(bool met);

// Whether "--quick" is among the arguments (fewer rounds, a rougher figure); removes it.
bool takeQuick(int &argc, char **argv);

// Runs the registered Google benchmarks (their own options accepted; five runs, or three short
// ones when quick), answers each one's real time per iteration in nanoseconds over its runs, by
// name, and clears them for the next call.
std::map<std::string, Sample> runBenchmarks(int argc, char **argv, bool quick);

// The slope of y over x by least squares, and how y grows between the two largest points: the
// exponent e of y ~ x^e there (1 linear, 2 quadratic).
struct Line {
  double slope;
  double intercept;
  double exponent;
};
Line fit(const std::map<double, double> &points);

} // namespace bm::bench
