/*
 * Runs the registered Google benchmarks and turns their timings into the text fields of a results
 * table. runBenchmarks lets Collector gather the nanoseconds of the repetitions under each
 * benchmark's name, then Sample::of reduces each list to a median with its two extremes. amount,
 * times, verdict and spread turn numbers into strings that row prints, while fit works on x-to-y
 * points to show how a cost grows. takeQuick edits argc and argv in place, so it belongs before
 * anything else that reads the arguments.
 */
#include "table.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

namespace bm::bench {

// Fields are printed as given, with no escaping, so none may hold a tab or a newline: either would
// shift the columns for a reader.
void row(const std::string &figure, const std::string &value, const std::string &baseline,
         const std::string &ratio, const std::string &goal, const std::string &verdict,
         const std::string &spread) {
  std::printf("BENCH\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", figure.c_str(), value.c_str(),
              baseline.c_str(), ratio.c_str(), goal.c_str(), verdict.c_str(), spread.c_str());
  // Standard output is buffered when it goes to a pipe; flushing shows each row at once and keeps
  // it if the program dies later.
  std::fflush(stdout);
}

// Takes its own copy, so sorting leaves the caller's order alone. No values give a sample of three
// zeros.
Sample Sample::of(std::vector<double> values) {
  if (values.empty())
    return {};
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  // An even count averages the middle two: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives (2 + 3) / 2 =
  // 2.5. An odd count takes the middle one.
  const double median =
      values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  return {median, values.front(), values.back()};
}

// Each end gets the precision of its own size: 9.5 and 12 us come out as "9.50 - 12.0 us".
std::string spread(const Sample &sample, const char *unit, double scale) {
  std::string least = amount(sample.least * scale, unit);
  // The unit once, after the most.
  if (const size_t space = least.rfind(' '); space != std::string::npos)
    least.resize(space);
  return least + " - " + amount(sample.most * scale, unit);
}

std::string amount(double value, const char *unit) {
  char text[64];
  // The size without its sign picks the format, so -1234 is grouped just as 1234 is.
  const double magnitude = std::fabs(value);
  if (magnitude >= 1000) {
    // Whole numbers with thousands separators.
    std::string digits = std::to_string(static_cast<long long>(std::llround(value)));
    std::string grouped;
    const size_t start = digits[0] == '-' ? 1 : 0;
    for (size_t i = 0; i < digits.size(); ++i) {
      // A comma goes before a digit when a multiple of three digits is left: 1234567 gets one at i
      // = 1 (6 left) and at i = 4 (3 left). Comparing with start keeps "-123456" from becoming
      // "-,123,456".
      if (i > start && (digits.size() - i) % 3 == 0)
        grouped += ',';
      grouped += digits[i];
    }
    std::snprintf(text, sizeof text, "%s %s", grouped.c_str(), unit);
  } else if (magnitude >= 100 || value == 0) {
    std::snprintf(text, sizeof text, "%.0f %s", value, unit);
  } else if (magnitude >= 10) {
    std::snprintf(text, sizeof text, "%.1f %s", value, unit);
  } else if (magnitude >= 1) {
    std::snprintf(text, sizeof text, "%.2f %s", value, unit);
  } else {
    // Three significant digits, not decimals: 0.01234 gives 0.0123, and below 0.0001 the format
    // turns to an exponent, such as 1.23e-05.
    std::snprintf(text, sizeof text, "%.3g %s", value, unit);
  }
  return text;
}

std::string times(double ratio) {
  char text[32];
  std::snprintf(text, sizeof text, ratio >= 10 ? "%.0fx" : "%.2fx", ratio);
  return text;
}

std::string verdict(bool met) { return met ? "met" : "not met"; }

bool takeQuick(int &argc, char **argv) {
  bool quick = false;
  // Slot 0, the program's name, stays; later arguments move down over each removed switch, in
  // their order.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0)
      quick = true;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  // Ends the shortened list with the null that argv must have after its last argument.
  argv[argc] = nullptr;
  return quick;
}

namespace {

// Keeps each benchmark's real time per iteration of every repetition; shows nothing (the table
// shows the figures).
class Collector : public benchmark::BenchmarkReporter {
public:
  // Only a reference is kept, so the map must outlive the collector.
  explicit Collector(std::map<std::string, std::vector<double>> &times) : times_(times) {}
  // Answering false would tell Google Benchmark not to run anything.
  bool ReportContext(const Context &) override { return true; }
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      // With repetitions the library also reports aggregates such as mean and deviation; counted
      // as runs, they would distort the median.
      if (run.error_occurred || run.run_type != Run::RT_Iteration)
        continue;
      std::string name = run.benchmark_name();
      // The library adds the repetition count to the name; cutting it, "sort/64/repeats:5" is
      // filed as "sort/64".
      if (const size_t repeats = name.find("/repeats:"); repeats != std::string::npos)
        name.erase(repeats);
      const double ns = run.GetAdjustedRealTime() *
                        benchmark::GetTimeUnitMultiplier(run.time_unit) /
                        benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond);
      times_[name].push_back(ns);
    }
  }

private:
  std::map<std::string, std::vector<double>> &times_;
};

} // namespace

std::map<std::string, Sample> runBenchmarks(int argc, char **argv, bool quick) {
  std::vector<char *> arguments(argv, argv + argc);
  // Quick: three short runs each. Full: five, each long enough to be steady.
  char shortRuns[] = "--benchmark_min_time=0.05";
  char fullRuns[] = "--benchmark_min_time=0.2";
  char fewRepetitions[] = "--benchmark_repetitions=3";
  char repetitions[] = "--benchmark_repetitions=5";
  // These come after the caller's own options, and the later of two equal flags wins, so they
  // override a minimum time or repetition count given by the caller.
  arguments.push_back(quick ? shortRuns : fullRuns);
  arguments.push_back(quick ? fewRepetitions : repetitions);
  // Counted before the closing null is added, which argc must not include.
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  benchmark::Initialize(&count, arguments.data());
  std::map<std::string, std::vector<double>> times;
  Collector collector(times);
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::ClearRegisteredBenchmarks();
  std::map<std::string, Sample> samples;
  for (auto &[name, values] : times)
    samples[name] = Sample::of(values);
  return samples;
}

// For (1, 3) and (2, 5): the denominator is 2 * 5 - 3 * 3 = 1, the slope 2 * 13 - 3 * 8 = 2 and
// the intercept (8 - 2 * 3) / 2 = 1. Fewer than two points give a line of zeros.
Line fit(const std::map<double, double> &points) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (auto [x, y] : points) {
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  Line line{0, 0, 0};
  const double denominator = n * sxx - sx * sx;
  if (n < 2 || denominator == 0)
    return line;
  line.slope = (n * sxy - sx * sy) / denominator;
  line.intercept = (sy - line.slope * sx) / n;
  // The map is sorted by x, so its last two entries are the largest points; the check on n ensures
  // that both exist.
  auto last = std::prev(points.end());
  auto before = std::prev(last);
  // Logarithms need positive y values; otherwise the exponent stays 0. From (100, 4) to (200, 16)
  // it is log 4 / log 2 = 2.
  if (last->second > 0 && before->second > 0 && last->first > before->first)
    line.exponent = std::log(last->second / before->second) / std::log(last->first / before->first);
  return line;
}

} // namespace bm::bench
