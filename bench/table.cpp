#include "table.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

namespace bm::bench {

void row(const std::string &figure, const std::string &value, const std::string &baseline,
         const std::string &ratio, const std::string &goal, const std::string &verdict) {
  std::printf("BENCH\t%s\t%s\t%s\t%s\t%s\t%s\n", figure.c_str(), value.c_str(), baseline.c_str(),
              ratio.c_str(), goal.c_str(), verdict.c_str());
  std::fflush(stdout);
}

std::string amount(double value, const char *unit) {
  char text[64];
  const double magnitude = std::fabs(value);
  if (magnitude >= 1000) {
    // Whole numbers with thousands separators.
    std::string digits = std::to_string(static_cast<long long>(std::llround(value)));
    std::string grouped;
    const size_t start = digits[0] == '-' ? 1 : 0;
    for (size_t i = 0; i < digits.size(); ++i) {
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
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0)
      quick = true;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  return quick;
}

namespace {

// Keeps each run's real time per iteration; shows nothing (the table shows the figures).
class Collector : public benchmark::BenchmarkReporter {
public:
  explicit Collector(std::map<std::string, double> &times) : times_(times) {}
  bool ReportContext(const Context &) override { return true; }
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs)
      if (!run.error_occurred)
        times_[run.benchmark_name()] = run.GetAdjustedRealTime() *
                                       benchmark::GetTimeUnitMultiplier(run.time_unit) /
                                       benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond);
  }

private:
  std::map<std::string, double> &times_;
};

} // namespace

std::map<std::string, double> runBenchmarks(int argc, char **argv, bool quick) {
  std::vector<char *> arguments(argv, argv + argc);
  char shortRuns[] = "--benchmark_min_time=0.05";
  if (quick)
    arguments.push_back(shortRuns);
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  benchmark::Initialize(&count, arguments.data());
  std::map<std::string, double> times;
  Collector collector(times);
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  return times;
}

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
  auto last = std::prev(points.end());
  auto before = std::prev(last);
  if (last->second > 0 && before->second > 0 && last->first > before->first)
    line.exponent = std::log(last->second / before->second) / std::log(last->first / before->first);
  return line;
}

} // namespace bm::bench
