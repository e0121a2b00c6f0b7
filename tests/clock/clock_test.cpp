// The device clock from outside: this test program keeps the wall clock and runs each case as a
// device of its own (clock_probe), as bmsim runs one.
#include "support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

using bm::test::Process;

// The first number after `word` in text; -1 when there is none.
double numberAfter(const std::string &text, const std::string &word) {
  std::smatch found;
  if (!std::regex_search(text, found, std::regex(word + " ([0-9.]+)")))
    return -1;
  return std::stod(found[1]);
}

// A thread in a wait the clock cannot see keeps the device from ever resting: the watchdog stops
// the run and names the process, the thread and the call. The same wait through the C library is
// one the clock knows, and the run ends by itself.
TEST(DeviceClock, TheWatchdogNamesAWaitItDoesNotKnow) {
  struct Case {
    const char *part;
    int status;
    const char *said;
  } cases[] = {
      {"read-raw", 70,
       R"(clock_probe \(pid [0-9]+\), thread "clock_probe" \(tid [0-9]+\): in the call read, a wait the device clock does not know)"},
      {"read", 0, "woke 0.001000"},
  };
  for (const Case &c : cases) {
    Process drive(BM_CLOCK_PROBE, {"drive", c.part}, {"BM_DEVICE_CLOCK_WATCHDOG=2"});
    EXPECT_EQ(drive.wait(30), c.status) << c.part << ":\n" << drive.output();
    EXPECT_TRUE(std::regex_search(drive.output(), std::regex(c.said))) << c.part << ":\n"
                                                                       << drive.output();
  }
}

// A process being started holds the clock still until it waits (here: until it ends), and so
// does its work: the driver's 1 ms sleep ends after both, at 1 ms.
TEST(DeviceClock, StandsStillWhileAProcessStartsAndWorks) {
  Process drive(BM_CLOCK_PROBE, {"drive", "spin-start"});
  ASSERT_EQ(drive.wait(30), 0) << drive.output();
  const std::string said = drive.output();
  EXPECT_EQ(numberAfter(said, "began"), 0) << said;
  EXPECT_EQ(numberAfter(said, "spun"), 0) << said;
  EXPECT_EQ(numberAfter(said, "woke"), 0.001) << said;
}

// Every event of a scenario follows from its script and its timers: played ten times, each comes
// at the same device time, to the millisecond, in every run. What stays free is the order of
// events at one instant (threads that run at once); how often it differs is said, not judged. (The
// scenario keeps its timers apart: where two processes act at one instant, which goes first is
// free too, and may decide what the other does.)
TEST(DeviceClock, AScenarioPlayedTenTimesGivesTheSameDeviceTimes) {
  bm::test::TempDir folder;
  using Event = std::string; // "seconds name process fields"
  std::vector<std::vector<Event>> runs;
  for (int run = 0; run < 10; ++run) {
    const std::string results = folder / ("run-" + std::to_string(run) + ".json");
    Process bmsim(BM_BMSIM, {"--clock=device", "run", "--json", results, BM_TIMERS});
    ASSERT_EQ(bmsim.wait(120), 0) << bmsim.output();
    std::ifstream in(results);
    const nlohmann::json record = nlohmann::json::parse(in);
    std::vector<Event> events;
    for (const nlohmann::json &event : record["events"]) {
      char at[32];
      std::snprintf(at, sizeof at, "%.3f", event["seconds"].get<double>());
      events.push_back(std::string(at) + " " + event["name"].get<std::string>() + " " +
                       event["process"].get<std::string>() + " " + event["fields"].dump());
    }
    runs.push_back(std::move(events));
  }
  int reordered = 0;
  std::vector<Event> first = runs[0];
  std::sort(first.begin(), first.end());
  for (size_t run = 1; run < runs.size(); ++run) {
    reordered += runs[run] != runs[0];
    std::vector<Event> sorted = runs[run];
    std::sort(sorted.begin(), sorted.end());
    std::vector<Event> onlyFirst, onlyThis;
    std::set_difference(first.begin(), first.end(), sorted.begin(), sorted.end(),
                        std::back_inserter(onlyFirst));
    std::set_difference(sorted.begin(), sorted.end(), first.begin(), first.end(),
                        std::back_inserter(onlyThis));
    std::string differences;
    for (const Event &event : onlyFirst)
      differences += "  first only: " + event + "\n";
    for (const Event &event : onlyThis)
      differences += "  run " + std::to_string(run) + " only: " + event + "\n";
    EXPECT_TRUE(differences.empty()) << differences;
  }
  std::printf("%zu events a run; %d of 9 runs ordered some events of one instant otherwise\n",
              runs[0].size(), reordered);
}

} // namespace
