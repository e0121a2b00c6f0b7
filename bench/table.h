// What every benchmark shares: the rows of the one table that scripts/bench prints, Google
// Benchmark's runs collected by name, and the quick switch.
//
// A row is one line on standard output, "BENCH" and six fields separated by tabs: the figure,
// its value, the baseline measured in the same run, their ratio, the goal and whether it is met
// ("met", "not met", or "-" where the figure is only reported).
#pragma once

#include <map>
#include <string>

namespace bm::bench {

void row(const std::string &figure, const std::string &value, const std::string &baseline,
         const std::string &ratio, const std::string &goal, const std::string &verdict);

// "12.3 us", "1,234 /s" and the like: a number with three significant digits and a unit.
std::string amount(double value, const char *unit);
// "1.23x".
std::string times(double ratio);
std::string verdict(bool met);

// Whether "--quick" is among the arguments (fewer rounds, a rougher figure); removes it.
bool takeQuick(int &argc, char **argv);

// Runs the registered Google benchmarks (their own options accepted; the best of three runs, or
// one short run when quick), answers each one's real time per iteration in nanoseconds, by name,
// and clears them for the next call.
std::map<std::string, double> runBenchmarks(int argc, char **argv, bool quick);

// The slope of y over x by least squares, and how y grows between the two largest points: the
// exponent e of y ~ x^e there (1 linear, 2 quadratic).
struct Line {
  double slope;
  double intercept;
  double exponent;
};
Line fit(const std::map<double, double> &points);

} // namespace bm::bench
