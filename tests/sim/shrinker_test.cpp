// The shrinker against made-up oracles: a fault that needs two lines in order, shown steadily,
// at random, only now and then in its smallest form, or past the time left; played a slot at a
// time and side by side.
#include "shrinker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>

namespace bm::sim::explore {
namespace {

const std::string kExpectation = "expect-no device.sleep for 1";

// A walk's text: its device line, then these lines.
std::string walkOf(const std::vector<std::string> &lines) {
  std::string text = "device ios=7.0 background-time=6\n";
  for (const std::string &line : lines)
    text += line + "\n";
  return text;
}

// A walk of noise around the two lines the fault needs, a lock and then a copy.
std::string noisyWalk() {
  return walkOf({"launch com.example.radio", "wait 2", "home", "wait 1.5", "unlock", "lock",
                 "launch com.apple.mobilesafari", "wait 3", "home",
                 "copy \"see http://a.example/\"", "wait 4", "kill com.example.radio", "wait 1",
                 "unlock"});
}

// Breaks the promise when a lock comes before a copy, at the copy's line; a play of a text with
// the expectation fails it then. How often it shows is the test's to say, from the text and the
// plays so far.
class FakeOracle : public Oracle {
public:
  using Shows = std::function<bool(const std::string &text, int play)>;
  explicit FakeOracle(Shows shows = [](const std::string &, int) { return true; })
      : shows_(std::move(shows)) {}

  Play play(const std::string &text, size_t slot) override {
    {
      std::lock_guard guard(lock_);
      EXPECT_EQ(++inSlot_[slot], 1) << "two plays at once in slot " << slot;
      slots_.insert(slot);
    }
    const int play = plays_++;
    Play answer;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line); // the device line
    bool locked = false;
    for (size_t step = 0; std::getline(in, line);) {
      if (line == kExpectation)
        continue;
      locked = locked || line == "lock";
      if (locked && line.starts_with("copy ") && shows_(text, play)) {
        answer.broken = Violation{.property = "fake",
                                  .what = "a copy after a lock",
                                  .step = step,
                                  .expectation = kExpectation};
        answer.expectationFailed = text.find(kExpectation) != std::string::npos;
        break;
      }
      ++step;
    }
    std::lock_guard guard(lock_);
    --inSlot_[slot];
    return answer;
  }
  int plays() const { return plays_; }
  size_t slotsUsed() {
    std::lock_guard guard(lock_);
    return slots_.size();
  }

private:
  Shows shows_;
  std::atomic<int> plays_ = 0;
  std::mutex lock_; // over inSlot_ and slots_: plays come from several threads
  std::map<size_t, int> inSlot_;
  std::set<size_t> slots_;
};

// The violation the walk's own first play showed.
Violation firstOf(const std::string &walk) {
  FakeOracle oracle;
  return *oracle.play(walk, 0).broken;
}

TEST(Shrinker, ASteadyFaultIsShrunkToTheLinesItNeeds) {
  for (size_t slots : {1, 3}) {
    SCOPED_TRACE(std::to_string(slots) + " slot(s)");
    FakeOracle oracle;
    const ShrinkResult result = shrink(noisyWalk(), firstOf(noisyWalk()), oracle, {.slots = slots});
    EXPECT_EQ(result.outcome, ShrinkResult::Outcome::Steady);
    EXPECT_TRUE(result.finished);
    EXPECT_EQ(result.file.text(), walkOf({"lock", "copy \"see http://a.example/\"", kExpectation}));
    EXPECT_EQ(result.plays, oracle.plays());
    EXPECT_EQ(oracle.slotsUsed(), slots);
  }
}

TEST(Shrinker, AViolationThatDoesNotComeBackIsFlaky) {
  FakeOracle oracle([](const std::string &, int) { return false; });
  const ShrinkResult result = shrink(noisyWalk(), firstOf(noisyWalk()), oracle, {});
  EXPECT_EQ(result.outcome, ShrinkResult::Outcome::Flaky);
  EXPECT_EQ(result.plays, 1); // the walk played again, and nothing more
}

TEST(Shrinker, AFileMustFailInEveryConfirmingPlay) {
  // Without a wait before the copy the fault shows in three plays of four only: the file written
  // keeps the wait, which makes it steady.
  FakeOracle oracle([](const std::string &text, int play) {
    return text.find("wait") != std::string::npos || play % 4 != 3;
  });
  const ShrinkResult result = shrink(noisyWalk(), firstOf(noisyWalk()), oracle, {});
  ASSERT_EQ(result.outcome, ShrinkResult::Outcome::Steady);
  EXPECT_NE(result.file.text().find("wait"), std::string::npos) << result.file.text();

  // A fault whose files never fail their expectation: reproduced, but nothing written.
  class Unsteady : public FakeOracle {
    Play play(const std::string &text, size_t slot) override {
      Play answer = FakeOracle::play(text, slot);
      answer.expectationFailed = false;
      return answer;
    }
  } never;
  EXPECT_EQ(shrink(noisyWalk(), firstOf(noisyWalk()), never, {}).outcome,
            ShrinkResult::Outcome::Unsteady);
}

TEST(Shrinker, AFileIsCutBeforeTheLinesOfTheSameMoment) {
  // The fault's event comes in the same moment as the lines right after the copy (a wait 0, a
  // home), and the model names the last of them as the line it showed in; an expectation after
  // them misses it. The file written has its expectation right after the copy.
  class SameMoment : public FakeOracle {
  public:
    Play play(const std::string &text, size_t slot) override {
      Play answer = FakeOracle::play(text, slot);
      const std::string copy = "copy \"see http://a.example/\"\n";
      if (answer.broken) {
        std::istringstream after(text.substr(text.find(copy) + copy.size()));
        for (std::string line; std::getline(after, line) && (line == "wait 0" || line == "home");)
          ++answer.broken->step;
      }
      answer.expectationFailed =
          answer.broken && text.find(copy + kExpectation) != std::string::npos;
      return answer;
    }
  } oracle;
  const std::string walk =
      walkOf({"launch com.example.radio", "lock", "wait 1", "copy \"see http://a.example/\"",
              "wait 0", "home", "wait 2", "unlock"});
  const ShrinkResult result = shrink(walk, *oracle.play(walk, 0).broken, oracle, {});
  ASSERT_EQ(result.outcome, ShrinkResult::Outcome::Steady);
  EXPECT_EQ(result.file.text(), walkOf({"lock", "copy \"see http://a.example/\"", kExpectation}));
}

TEST(Shrinker, TimeRunningOutLeavesTheSmallestFailingFileSoFar) {
  FakeOracle oracle;
  // Ten seconds gone with each play.
  const ShrinkResult result = shrink(noisyWalk(), firstOf(noisyWalk()), oracle,
                                     {.secondsLeft = [&] { return 95.0 - 10 * oracle.plays(); }});
  EXPECT_FALSE(result.finished);
  ASSERT_EQ(result.outcome, ShrinkResult::Outcome::Steady);
  // Shorter than the walk cut at the copy, not yet the two lines; and still failing.
  EXPECT_LT(result.file.lines.size(), 10u);
  EXPECT_GT(result.file.lines.size(), 2u);
  FakeOracle again;
  EXPECT_TRUE(again.play(result.file.text(), 0).expectationFailed);
  // Past the time: the candidates it had time for, then only the newest's confirmation (a cut
  // from a play that shows the fault, and its five plays).
  EXPECT_LE(result.plays, 10 + 1 + 5);
}

TEST(Shrinker, ProgressSaysTheLinesAndPlays) {
  FakeOracle oracle;
  std::vector<ShrinkProgress> said;
  shrink(noisyWalk(), firstOf(noisyWalk()), oracle,
         {.progress = [&](const ShrinkProgress &progress) { said.push_back(progress); }});
  ASSERT_EQ(int(said.size()), oracle.plays());
  EXPECT_EQ(said.front().lines, 14u); // the walk played again, whole
  EXPECT_EQ(said.front().plays, 1);
  EXPECT_EQ(said.back().lines, 3u); // the file confirmed: its two lines and the expectation
}

} // namespace
} // namespace bm::sim::explore
