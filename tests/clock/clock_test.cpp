// The device clock from outside: this test program keeps the wall clock and runs each case as a
// device of its own (clock_probe), as bmsim runs one.
#include "support.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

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
      {"read-raw", 70, R"(clock_probe \(pid [0-9]+\), thread "clock_probe" \(tid [0-9]+\): in the call read, a wait the device clock does not know)"},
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

} // namespace
