// The owner of the process assertions at its service's boundary: it acts for the process that
// sent a message, as the kernel names it, never for a pid the text claims, and takes an
// application's own assertion only under an identifier it can hold. Played on a booted device,
// where backboardd owns the assertions and, before iOS 6, SpringBoard: one device a process, as
// ctest runs each case alone.
#include "device_timeline.h"
#include "simulated_device.h"

#include "bm/host_channel.h"
#include "bm/host_protocol.h"
#include "bm/process.h"
#include "objc/bridge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace bm::sim {
namespace {

namespace fs = std::filesystem;

// The pid of the process running the executable, or 0.
pid_t runningExecutable(const fs::path &executable) {
  std::error_code error;
  const fs::path wanted = fs::canonical(executable, error);
  for (const platform::ProcessInfo &process : platform::listProcesses())
    if (platform::executableOf(process.pid) == wanted)
      return process.pid;
  return 0;
}

bool sent(int32_t id, const std::string &text) {
  return platform::sendHostMessage(platform::kAssertionService, id, text) == KERN_SUCCESS;
}

class AssertionOwner : public testing::TestWithParam<const char *> {};

TEST_P(AssertionOwner, ActsOnlyForItsSenderAndUnderIdentifiersItCanHold) {
  objc::AutoreleasePool pool;
  DeviceOptions options;
  options.ios = GetParam();
  options.coreFoundation = coreFoundationOf(options.ios);
  SimDevice device(options, false);
  DeviceTimeline timeline;
  const auto seen = [&](const std::string &name, const std::string &field,
                        const std::string &value) {
    return timeline.readUntil(
        [&] {
          for (const platform::TimelineEvent &event : timeline.events())
            if (event.name == name && event.field(field) == value)
              return true;
          return false;
        },
        10);
  };
  device.control("launch com.example.radio");
  ASSERT_TRUE(seen("app.active", "id", "com.example.radio"));
  const pid_t radio = runningExecutable(device.root() / "Applications/Radio.app/Radio");
  ASSERT_GT(radio, 0);
  const std::string self = std::to_string(getpid());
  const std::string longest = "Called by Probe " + std::string(256 - 16, 'x');
  // In the radio's name, from this process: its check-in, an assertion, the end of its task 1.
  ASSERT_TRUE(
      sent(platform::kProcessCheckIn, std::to_string(radio) + " com.example.impostor Impostor"));
  ASSERT_TRUE(sent(platform::kAssertionBegin, std::to_string(radio) + " 41 Called by Radio"));
  // In its own name, as an application of its own: what the owner can hold, and what it cannot.
  ASSERT_TRUE(sent(platform::kProcessCheckIn, self + " com.example.probe Probe"));
  for (const std::string &text : std::vector<std::string>{
           self + " 1 Called by Probe",
           self + " 1 Called by Probe, again", // the number is in use
           self + " 2 " + longest,             // 256 bytes: the longest it takes
           self + " 3 " + longest + "x",       // 257 bytes
           self + " 4 ",                       // empty
           self + " 5",                        // none
           self + " 6 Called by\x01Probe",     // a control character
           self + " 7 Called by\xC2\x9BProbe", // a C1 control character
           self + " 8 Called by \xC0\xAF",     // not UTF-8
           self + " 9 Called by Probe\n" + self + " 10 Called by Probe", // one message
           self + " 11 Called by Probe" + std::string(1, '\0') + "x",    // a NUL within
           std::string("-1 12 Called by Probe"),
       })
    ASSERT_TRUE(sent(platform::kAssertionBegin, text)) << text;
  // The radio's own, through SpringBoard, after all of those.
  device.control("assertion com.example.radio Called by Radio, for itself");
  ASSERT_TRUE(seen("app.assertion", "identifier", "Called by Radio, for itself"));
  std::vector<std::pair<std::string, std::string>> taken;
  for (const platform::TimelineEvent &event : timeline.events())
    if (event.name == "app.assertion")
      taken.emplace_back(event.field("id"), event.field("identifier"));
  EXPECT_EQ(taken, (std::vector<std::pair<std::string, std::string>>{
                       {"com.example.probe", "Called by Probe"},
                       {"com.example.probe", longest},
                       {"com.example.radio", "Called by Radio, for itself"}}));
}

INSTANTIATE_TEST_SUITE_P(Generations, AssertionOwner, testing::Values("7.0", "5.0"),
                         [](const auto &info) {
                           std::string name = std::string("ios") + info.param;
                           std::erase(name, '.');
                           return name;
                         });

} // namespace
} // namespace bm::sim
