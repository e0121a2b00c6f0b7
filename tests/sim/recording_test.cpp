// What a person did, written down as a scenario: made-up actions and events, and the file they
// must give.
#include "recording.h"

#include <gtest/gtest.h>

namespace {

using bm::platform::TimelineEvent;
using bm::sim::Recording;

bm::sim::Command action(const std::string &line) { return *bm::sim::readLine(line, 1); }

TimelineEvent event(double seconds, std::string name,
                    std::vector<std::pair<std::string, std::string>> fields = {}) {
  return {seconds, "test", std::move(name), std::move(fields)};
}

bm::sim::DeviceOptions device(const std::string &line) {
  bm::sim::Command command = *bm::sim::parseLine(line, 1, {}, {});
  return command.device;
}

// Safari launched, sent home, a URL copied (a tab and its banner), the radio killed and
// relaunched, a lock into sleep (none before it came, then it), and what a replay should not be
// told: events of kinds no one
// checks, fields a process decides, events before the recording began.
TEST(Recording, WritesActionsWaitsAndWhatFollowedThem) {
  Recording recording(device("device ios=6.0 background-time=6"), 10);
  const std::string safari = "com.apple.mobilesafari", radio = "com.example.radio";
  recording.observed(event(9, "tab", {{"browser", safari}, {"url", "http://before.example/"}}));
  recording.played(action("launch " + safari), 12, 12.1);
  recording.observed(event(12.05, "app.launch", {{"id", safari}, {"mode", "foreground"}}));
  recording.observed(event(12.2, "app.tick", {{"id", safari}}));
  recording.played(action("home"), 13, 13.04);
  recording.played(action("copy \"see http://example.com/x\""), 15, 15.02);
  recording.observed(event(15.7, "tab", {{"browser", safari}, {"url", "http://example.com/x"}}));
  recording.observed(event(15.71, "banner",
                           {{"title", "Safari"},
                            {"message", "Opened http://example.com/x"},
                            {"via", "_queueBulletin:"}}));
  recording.observed(event(15.72, "log", {{"process", "SpringBoard"}, {"text", "pid 4711"}}));
  // An application's text that no line can hold is no expectation; a long one is named by its
  // beginning.
  recording.observed(event(15.73, "notification", {{"body", "say \"hi\""}}));
  recording.observed(event(15.74, "notification", {{"body", std::string(300, 'x')}}));
  recording.played(action("kill " + radio), 20, 20.01);
  recording.observed(event(20.2, "app.launch", {{"id", radio}, {"mode", "background"}}));
  recording.observed(event(20.2, "app.launch", {{"id", radio}, {"mode", "background"}}));
  recording.played(action("lock"), 21, 21.01);
  recording.observed(event(21.02, "device.lock"));
  recording.observed(event(31.5, "device.sleep"));
  EXPECT_EQ(recording.text(), R"(device ios=6.0 background-time=6
wait 2
launch com.apple.mobilesafari
wait 0.9
home
wait 2
copy "see http://example.com/x"
expect tab browser=com.apple.mobilesafari url=http://example.com/x
expect banner title=Safari "message=Opened http://example.com/x"
expect notification body=)" + std::string(200, 'x') +
                                  R"(*
wait 4.3
kill com.example.radio
expect app.launch id=com.example.radio mode=background
wait 0.8
lock
expect-no device.sleep for 9.4
expect device.sleep
)");

  // Each expectation can be left out; the wait after its action then runs from the action's end.
  std::vector<int> numbers;
  for (const Recording::Line &line : recording.lines())
    if (line.kind == Recording::Line::Kind::Expectation)
      numbers.push_back(line.expectation);
  ASSERT_EQ(numbers.size(), 5u);
  const std::string unticked = recording.text({numbers[0], numbers[1], numbers[2]});
  EXPECT_NE(unticked.find("copy \"see http://example.com/x\"\nwait 5\nkill"), std::string::npos)
      << unticked;
  EXPECT_EQ(unticked.find("expect tab"), std::string::npos) << unticked;
  EXPECT_NE(unticked.find("expect device.sleep"), std::string::npos) << unticked;
}

// An event counts for the last action before it, and only soon enough after it for its kind: a
// tab long after its copy is no outcome of it, a suspension once the background time has run out
// is, and none before then.
TEST(Recording, AnEventCountsForItsActionWithinItsKindsTime) {
  Recording recording(device("device ios=7.0 background-time=30"), 0);
  recording.played(action("copy http://example.com/late"), 1, 1.01);
  recording.observed(
      event(8, "tab", {{"browser", "com.apple.mobilesafari"}, {"url", "http://example.com/late"}}));
  recording.played(action("home"), 10, 10.01);
  recording.played(action("wait 1"), 11, 12);
  recording.observed(event(44, "app.suspend", {{"id", "com.example.radio"}}));
  EXPECT_EQ(recording.text(), R"(device ios=7.0 background-time=30
wait 1
copy http://example.com/late
wait 9
home
expect-no app.suspend id=com.example.radio for 30.5
expect app.suspend id=com.example.radio within 8
)");
}

// A timed effect is expected not to come for as long as it did not, counted from where the replay
// stands after the expectations before it; one that came at once has no such line.
TEST(Recording, AnEffectOfTimeIsExpectedNotToComeSooner) {
  Recording recording(device("device ios=7.0"), 0);
  recording.played(action("lock"), 1, 1.1);
  recording.observed(event(5, "banner", {{"title", "Radio"}, {"message", "Paused"}}));
  recording.observed(event(12, "device.sleep"));
  recording.played(action("unlock"), 20, 20.1);
  recording.played(action("lock"), 30, 30.1);
  recording.observed(event(30.6, "device.sleep"));
  EXPECT_EQ(recording.text(), R"(device ios=7.0 background-time=180
wait 1
lock
expect banner title=Radio message=Paused within 8
expect-no device.sleep for 5.9
expect device.sleep
wait 8
unlock
wait 9.9
lock
expect device.sleep
)");
}

TEST(Recording, WithNoActionThereIsNothingToSave) {
  Recording recording(device("device cf=793 tweak=no"), 0);
  recording.observed(event(1, "device.sleep"));
  EXPECT_TRUE(recording.empty());
  EXPECT_TRUE(recording.lines().empty());
  EXPECT_EQ(recording.text(), "");
  recording.played(action("unlock"), 2, 2.5);
  EXPECT_EQ(recording.text(), "device cf=793 background-time=600 tweak=no\nwait 2\nunlock\n");
}

} // namespace
