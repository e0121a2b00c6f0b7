// bmsim explore as a run: a violation that does not come back reported as flaky with no file, the
// failures remembered played first on the next run, and shards that together play one run.
#include "support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using bm::test::Process;

nlohmann::json readJson(const fs::path &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

std::vector<fs::path> scenariosIn(const fs::path &folder) {
  std::vector<fs::path> found;
  for (const auto &entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".scn")
      found.push_back(entry.path());
  return found;
}

// The test-only promise breaks in a play when its generator's draw is even (explore_play.cpp):
// a seed whose first draw breaks it (the walk) and whose second keeps it (the walk played again).
uint64_t breaksOnceSeed() {
  for (uint64_t seed = 1;; ++seed) {
    std::mt19937_64 draws(seed);
    const auto first = draws(), second = draws();
    if (first % 2 == 0 && second % 2 == 1)
      return seed;
  }
}

TEST(ExploreRun, AViolationThatDoesNotComeBackIsFlakyAndWritesNoFile) {
  bm::test::TempDir folder;
  const std::string flakySeed = std::to_string(breaksOnceSeed());
  Process bmsim(BM_BMSIM,
                {"explore", "--seed", "40", "--walks", "1", "--steps", "6", "--ios", "7.0",
                 "--jobs", "1", "--out", folder / "out", "--json", folder / "run.json"},
                {"BM_TEST_FLAKY_PROMISE=" + flakySeed});
  EXPECT_EQ(bmsim.wait(120), 0) << bmsim.output();
  const std::string output = bmsim.output();
  EXPECT_NE(output.find("  testOnlyFlaky: broken at random"), std::string::npos) << output;
  EXPECT_NE(output.find("flaky: the walk played again kept testOnlyFlaky; no file written "
                        "(bmsim explore --seed 40 --walks 1 --steps 6 --ios 7.0)"),
            std::string::npos)
      << output;
  EXPECT_TRUE(scenariosIn(folder / "out").empty());
  const nlohmann::json run = readJson(folder / "run.json");
  EXPECT_EQ(run["violations"], 0);
  ASSERT_EQ(run["flaky"].size(), 1u);
  EXPECT_EQ(run["flaky"][0].get<std::string>().rfind("seed 40: testOnlyFlaky: ", 0), 0u);
}

TEST(ExploreRun, TheFailuresRememberedArePlayedFirst) {
  bm::test::TempDir folder;
  const fs::path out = folder / "out";
  fs::create_directories(out);
  // One file still fails (the radio does not end by itself), one passes now, and one cannot be
  // played at all (fixed is not what it is).
  bm::test::writeFile(out / "explore-11.scn", "device ios=7.0\nlaunch com.example.radio\n"
                                              "expect app.exit id=com.example.radio within 1\n");
  bm::test::writeFile(out / "explore-12.scn", "device ios=7.0\nlaunch com.example.radio\n"
                                              "expect app.launch id=com.example.radio within 1\n");
  bm::test::writeFile(out / "explore-13.scn", "device ios=7.0\nfly away\n");
  const std::string walk = "device ios=7.0\nlaunch com.example.radio\n";
  nlohmann::json memory{{"failures",
                         {{{"promise", "appsEndOnlyWhenEnded"},
                           {"seed", 11},
                           {"walk", walk},
                           {"file", out / "explore-11.scn"}},
                          {{"promise", "launchAfterEveryBoot"},
                           {"seed", 12},
                           {"walk", walk},
                           {"file", out / "explore-12.scn"}},
                          {{"promise", "launchAfterEveryBoot"},
                           {"seed", 13},
                           {"walk", walk},
                           {"file", out / "explore-13.scn"}}}}};
  bm::test::writeFile(out / "failures.json", memory.dump());

  Process bmsim(BM_BMSIM, {"explore", "--seed", "50", "--walks", "1", "--steps", "5", "--ios",
                           "7.0", "--jobs", "1", "--out", out});
  EXPECT_EQ(bmsim.wait(120), 1) << bmsim.output();
  const std::string output = bmsim.output();
  const size_t replaying = output.find("replaying 3 failure(s) remembered in " +
                                       (out / "failures.json").string() + " first");
  const size_t still = output.find("  still failing: appsEndOnlyWhenEnded (seed 11, " +
                                   (out / "explore-11.scn").string() + ")");
  const size_t fixed =
      output.find("  fixed: launchAfterEveryBoot (seed 12, " + (out / "explore-12.scn").string() +
                  ") kept its promise in 3 plays; forgotten");
  const size_t unplayable =
      output.find("  cannot be played: launchAfterEveryBoot (seed 13, " +
                  (out / "explore-13.scn").string() + "): line 2: unknown command \"fly\"; kept");
  const size_t walked = output.find("walk 1 (seed 50");
  ASSERT_NE(unplayable, std::string::npos) << output;
  EXPECT_LT(unplayable, walked);
  ASSERT_NE(replaying, std::string::npos) << output;
  ASSERT_NE(still, std::string::npos) << output;
  ASSERT_NE(fixed, std::string::npos) << output;
  ASSERT_NE(walked, std::string::npos) << output;
  EXPECT_LT(replaying, still);
  EXPECT_LT(still, walked);
  EXPECT_LT(fixed, walked);
  const nlohmann::json kept = readJson(out / "failures.json");
  ASSERT_EQ(kept["failures"].size(), 2u) << kept.dump();
  EXPECT_EQ(kept["failures"][0]["seed"], 11);
  EXPECT_EQ(kept["failures"][1]["seed"], 13);

  // A memory that is not one is refused before anything boots.
  bm::test::writeFile(out / "failures.json", "[1, 2");
  Process refused(BM_BMSIM, {"explore", "--walks", "1", "--out", out});
  EXPECT_EQ(refused.wait(30), 2) << refused.output();
  EXPECT_NE(refused.output().find("not a memory of bmsim explore's failures"), std::string::npos)
      << refused.output();
}

// The walks as a report lists them: number, seed, generation and steps.
std::vector<std::string> walksOf(const nlohmann::json &report) {
  std::vector<std::string> walks;
  for (const nlohmann::json &walk : report["played"])
    walks.push_back(walk["walk"].dump() + " " + walk["seed"].dump() + " " +
                    walk["ios"].get<std::string>() + " " + walk["steps"].dump());
  std::sort(walks.begin(), walks.end());
  return walks;
}

TEST(ExploreRun, ShardsTogetherPlayTheWalksOfOneRun) {
  bm::test::TempDir folder;
  const auto explore = [&](const std::string &name, std::vector<std::string> more) {
    std::vector<std::string> words{"explore",
                                   "--seed",
                                   "900",
                                   "--walks",
                                   "5",
                                   "--steps",
                                   "10",
                                   "--jobs",
                                   "2",
                                   "--out",
                                   folder / name,
                                   "--json",
                                   folder / (name + ".json")};
    words.insert(words.end(), more.begin(), more.end());
    Process bmsim(BM_BMSIM, words);
    EXPECT_EQ(bmsim.wait(300), 0) << bmsim.output();
    return readJson(folder / (name + ".json"));
  };
  const nlohmann::json whole = explore("whole", {});
  const nlohmann::json first = explore("first", {"--shard", "1/2"});
  const nlohmann::json second = explore("second", {"--shard", "2/2"});
  EXPECT_EQ(first["shard"], "1/2");
  for (const nlohmann::json &walk : first["played"])
    EXPECT_EQ(walk["walk"].get<int>() % 2, 0) << walk.dump();
  EXPECT_EQ(first["walks"], 3);
  EXPECT_EQ(second["walks"], 2);

  Process merge(BM_BMSIM, {"merge", "--json", folder / "merged.json", folder / "first.json",
                           folder / "second.json"});
  EXPECT_EQ(merge.wait(30), 0) << merge.output();
  EXPECT_NE(merge.output().find("bmsim merge: 2 report(s) of seed 900, 5 walks"), std::string::npos)
      << merge.output();
  const nlohmann::json merged = readJson(folder / "merged.json");
  EXPECT_EQ(walksOf(merged), walksOf(whole));
  EXPECT_EQ(merged["walks"], whole["walks"]);
  EXPECT_EQ(merged["steps"], whole["steps"]);
  // What the walks reached: the shards' own tables added up, value for value, in the whole run's
  // table's shape. (A device's plays of one walk may differ by a race, a copy seen by a watch's
  // pass of the same moment or not, so the whole run's counts themselves are not compared.)
  ASSERT_EQ(merged["coverage"].size(), whole["coverage"].size());
  for (size_t i = 0; i < merged["coverage"].size(); ++i) {
    const nlohmann::json &row = merged["coverage"][i];
    EXPECT_EQ(row["promise"], whole["coverage"][i]["promise"]);
    EXPECT_EQ(row["judged"].get<int>(), first["coverage"][i]["judged"].get<int>() +
                                            second["coverage"][i]["judged"].get<int>());
    for (size_t c = 0; c < row["conditions"].size(); ++c)
      for (const auto &[value, cases] : row["conditions"][c]["values"].items()) {
        EXPECT_TRUE(whole["coverage"][i]["conditions"][c]["values"].contains(value));
        EXPECT_EQ(cases.get<int>(),
                  first["coverage"][i]["conditions"][c]["values"][value].get<int>() +
                      second["coverage"][i]["conditions"][c]["values"][value].get<int>());
      }
  }

  // The same shard twice is not two shards.
  Process twice(BM_BMSIM, {"merge", folder / "first.json", folder / "first.json"});
  EXPECT_EQ(twice.wait(30), 2);
  EXPECT_NE(twice.output().find("is in two of the shards"), std::string::npos) << twice.output();
}

} // namespace
