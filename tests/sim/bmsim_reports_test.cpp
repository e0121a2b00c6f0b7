// bmsim run's and bmsim matrix's outputs as a person meets them: bad input refused before anything
// boots, a failed scenario's page where its output says, sections for other generations left out,
// and an interrupted matrix ending every process it started.
#include "bm/process.h"
#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace {

using bm::test::Process;
namespace fs = std::filesystem;

std::string readAll(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool says(const std::string &output, const std::string &words) {
  return output.find(words) != std::string::npos;
}

TEST(BmsimReports, BadInputIsRefusedBeforeAnythingBoots) {
  bm::test::TempDir folder;
  const std::string good = folder / "good.scn", badSection = folder / "section.scn",
                    olderDevice = folder / "older.scn", notAFolder = folder / "file";
  bm::test::writeFile(good, "device\nexpect device.boot\n");
  bm::test::writeFile(badSection, "device\nsection \"New\" ios=6.0-9.0\n");
  bm::test::writeFile(olderDevice, "device\nsection \"Restart\"\nrestart backboardd\n");
  bm::test::writeFile(notAFolder, "");
  const std::string unwritable = notAFolder + "/reports";
  const struct {
    std::vector<std::string> arguments;
    const char *says;
  } cases[] = {
      {{"run", "--report", folder / "r", "/nonexistent/a.scn"},
       "/nonexistent/a.scn: cannot be read"},
      {{"run", good, "/nonexistent/b.scn"}, "/nonexistent/b.scn: cannot be read"},
      {{"run", "--report", unwritable, good}, "cannot be made"},
      {{"run", "--failure-report", unwritable, good}, "cannot be made"},
      {{"run", "--trace", unwritable + "/t.json", good}, "cannot be written"},
      {{"run", badSection}, "line 2: section: unknown iOS version \"9.0\""},
      {{"matrix", "/nonexistent/c.scn"}, "/nonexistent/c.scn: cannot be read"},
      {{"matrix", "--report", unwritable, good}, "cannot be made"},
      // A line that one generation cannot play names it: its section should say its generations.
      {{"matrix", "--ios", "5.0-6.0", olderDevice},
       "older.scn at iOS 5.0: line 3: this device has no backboardd"},
      // bmsim run words it as bmsim matrix does.
      {{"run", "--ios", "5", olderDevice},
       "older.scn at iOS 5.0: line 3: this device has no backboardd"},
  };
  for (const auto &c : cases) {
    Process bmsim(BM_BMSIM, c.arguments);
    EXPECT_EQ(bmsim.wait(20), 2) << c.arguments[1] << ": " << bmsim.output();
    EXPECT_TRUE(says(bmsim.output(), c.says)) << c.says << "\n" << bmsim.output();
    EXPECT_FALSE(says(bmsim.output(), "device.boot")) << "nothing was booted: " << bmsim.output();
  }
}

// The test command's scenarios run with --failure-report: a failed run's page lands there and the
// output names it; a run that held leaves none.
TEST(BmsimReports, AFailedRunLeavesItsPageWhereItsOutputSays) {
  bm::test::TempDir folder;
  const struct {
    const char *name;
    const char *scenario;
    int status;
  } cases[] = {
      {"fails", "device\nlock\nexpect device.unlock within 0.5\n", 1},
      {"holds", "device\nlock\nexpect device.lock\n", 0},
  };
  for (const auto &c : cases) {
    const std::string file = folder / (std::string(c.name) + ".scn");
    bm::test::writeFile(file, c.scenario);
    const std::string pages = folder / "pages", page = pages + "/" + c.name + ".html";
    Process bmsim(BM_BMSIM, {"run", "--failure-report", pages, file});
    EXPECT_EQ(bmsim.wait(60), c.status) << bmsim.output();
    EXPECT_EQ(says(bmsim.output(), "report: " + page), c.status != 0) << bmsim.output();
    EXPECT_EQ(fs::exists(page), c.status != 0) << page;
    if (c.status != 0)
      EXPECT_TRUE(says(readAll(page), R"("expected":"device.unlock")"))
          << "the failed line's record";
  }
}

// Several files: each in a run of its own, the terminal told which and how many are done, a page
// each and an index of them.
TEST(BmsimReports, SeveralFilesGiveAPageEachAndAnIndex) {
  bm::test::TempDir folder;
  const std::string held = folder / "held.scn", failed = folder / "failed.scn",
                    pages = folder / "pages";
  bm::test::writeFile(held, "device\nlock\nexpect device.lock\n");
  bm::test::writeFile(failed, "device\nlock\nexpect device.unlock within 0.5\n");
  Process bmsim(BM_BMSIM, {"run", "--report", pages, held, failed});
  EXPECT_EQ(bmsim.wait(60), 1) << bmsim.output();
  for (const std::string &words : std::vector<std::string>{
           "bmsim run: file 1 of 2: " + held, "bmsim run: file 2 of 2: " + failed,
           held + " held in", "1 of 2 done, 0 failed", failed + " FAILED in",
           "2 of 2 done, 1 failed", "report: " + pages + "/index.html"})
    EXPECT_TRUE(says(bmsim.output(), words)) << words << "\n" << bmsim.output();
  for (const char *page : {"held.html", "failed.html", "index.html"})
    EXPECT_TRUE(fs::exists(pages + "/" + page)) << page;
  const std::string index = readAll(pages + "/index.html");
  EXPECT_TRUE(says(index, R"("page":"held.html")") && says(index, R"("page":"failed.html")"));
}

// A section for other generations is left out, its lines unchecked there; at one of its own
// generations (--ios) it plays.
TEST(BmsimReports, SectionsForOtherGenerationsAreLeftOut) {
  bm::test::TempDir folder;
  const std::string file = folder / "sections.scn", results = folder / "run.json";
  bm::test::writeFile(file, "device ios=5.0\n"
                            "section \"From iOS 6\" ios=6.0-\n"
                            "restart backboardd\n"
                            "section \"Every generation\"\n"
                            "lock\n"
                            "expect device.lock\n");
  const struct {
    const char *ios;
    const char *device;   // the device.boot it played on
    const char *fromIos6; // the first section's outcome in the record
  } cases[] = {{nullptr, "ios=5.0", R"("n/a")"}, {"7.0", "ios=7.0", R"("held")"}};
  for (const auto &c : cases) {
    std::vector<std::string> arguments{"run", "--json", results};
    if (c.ios)
      arguments.insert(arguments.end(), {"--ios", c.ios});
    arguments.push_back(file);
    Process bmsim(BM_BMSIM, arguments);
    EXPECT_EQ(bmsim.wait(60), 0) << bmsim.output();
    EXPECT_TRUE(says(bmsim.output(), std::string("device.boot ") + c.device)) << bmsim.output();
    const std::string record = readAll(results);
    EXPECT_TRUE(
        says(record, std::string(R"("outcome":)") + c.fromIos6 + R"(,"title":"From iOS 6")"))
        << record.substr(record.find("\"sections\""), 300);
    EXPECT_EQ(says(bmsim.output(), "> restart backboardd"), c.ios != nullptr) << bmsim.output();
  }
}

// A run says what it took on the device's clock beside the wall clock's, in its closing line and
// in its record, with the clock's mode; without a device clock, the wall clock's time alone.
TEST(BmsimReports, ARunSaysItsDeviceTimeBesideItsWallTime) {
  bm::test::TempDir folder;
  const std::string file = folder / "wait.scn", results = folder / "run.json";
  bm::test::writeFile(file, "device\nwait 3\n");
  const struct {
    const char *clock;
    const char *closing; // the closing line's times: the device's, then the wall clock's
  } cases[] = {{"device", R"(\(([0-9]+\.[0-9]) s of device time in ([0-9]+\.[0-9]) s\))"},
               {"wall", R"(\(()([0-9]+\.[0-9]) s on the wall clock\))"}};
  const auto number = [](const std::string &record, const std::string &key) {
    std::smatch found;
    return std::regex_search(record, found, std::regex("\"" + key + "\":([-0-9.e+]+)"))
               ? std::stod(found[1])
               : -1;
  };
  for (const auto &c : cases) {
    Process bmsim(BM_BMSIM, {std::string("--clock=") + c.clock, "run", "--json", results, file});
    ASSERT_EQ(bmsim.wait(60), 0) << bmsim.output();
    std::smatch line;
    const std::string output = bmsim.output();
    ASSERT_TRUE(std::regex_search(
        output, line, std::regex(file + ": every expectation held " + c.closing + "\n")))
        << output;
    const std::string record = readAll(results);
    EXPECT_TRUE(says(record, std::string(R"("clock":")") + c.clock + "\"")) << c.clock;
    const double device = number(record, "deviceSeconds"), wall = number(record, "wallSeconds");
    EXPECT_GE(device, 3) << record.substr(0, 200);
    EXPECT_GE(wall, 0) << record.substr(0, 200);
    EXPECT_GE(device, number(record, "end")) << "the record's end is the device's time";
    // The line says the record's times, to a tenth.
    if (line[1].length())
      EXPECT_NEAR(std::stod(line[1]), device, 0.051) << output;
    EXPECT_NEAR(std::stod(line[2]), wall, 0.051) << output;
    if (std::string(c.clock) == "wall")
      EXPECT_NEAR(device, wall, 0.001) << "without a device clock its time is the wall clock's";
  }
}

// Every process under root, by pid: its name and its parent.
std::map<int, std::pair<std::string, int>> processes() {
  std::map<int, std::pair<std::string, int>> found;
  for (const bm::platform::ProcessInfo &process : bm::platform::listProcesses())
    if (process.state != 'Z')
      found[process.pid] = {process.name, process.parent};
  return found;
}

std::map<int, std::string> descendants(int root) {
  const auto all = processes();
  std::map<int, std::string> found;
  std::set<int> frontier{root};
  while (!frontier.empty()) {
    std::set<int> next;
    for (const auto &[pid, entry] : all)
      if (frontier.count(entry.second) && !found.count(pid)) {
        found[pid] = entry.first;
        next.insert(pid);
      }
    frontier = next;
  }
  return found;
}

// Ctrl-C on bmsim matrix alone (not on its whole process group), or bmsim matrix killed: each
// running generation ends with its device, and each device's folder goes.
TEST(BmsimReports, AnInterruptedMatrixEndsEveryProcessItStarted) {
  bm::test::TempDir folder;
  const std::string file = folder / "long.scn";
  bm::test::writeFile(file, "device\nsection \"A long wait\"\nwait 60\n");
  for (const int signal : {SIGINT, SIGKILL}) {
    // Interrupted on the wall clock, in the middle of its wait.
    Process matrix(BM_BMSIM, {"--clock=wall", "matrix", "--ios", "6.0,7.0", file});
    std::map<int, std::string> started;
    for (int i = 0; i < 400; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      started = descendants(matrix.pid());
      size_t springBoards = 0;
      for (const auto &[pid, name] : started)
        springBoards += name == "SpringBoard";
      if (springBoards == 2)
        break;
    }
    // Each device's folder (deviced's argument) and the matrix's own folder of results (its
    // children's --json).
    std::set<std::string> roots, results;
    for (const auto &[pid, name] : started) {
      std::stringstream line(readAll("/proc/" + std::to_string(pid) + "/cmdline"));
      std::vector<std::string> words;
      for (std::string word; std::getline(line, word, '\0');)
        words.push_back(word);
      if (name == "deviced" && words.size() > 1)
        roots.insert(words[1]);
      for (size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == "--json")
          results.insert(fs::path(words[i + 1]).parent_path().string());
    }
    ASSERT_EQ(roots.size(), 2u) << "two devices running: " << matrix.output();
    ASSERT_EQ(results.size(), 1u) << matrix.output();

    ::kill(matrix.pid(), signal);
    if (signal == SIGINT) {
      EXPECT_EQ(matrix.wait(60), 130) << matrix.output();
      EXPECT_TRUE(says(matrix.output(), "interrupted; every device has ended")) << matrix.output();
      EXPECT_FALSE(says(matrix.output(), "FAILED")) << matrix.output();
    } else {
      EXPECT_EQ(matrix.wait(10), -1);
    }
    // What it started ends by itself, at once or soon after a killed bmsim.
    std::vector<std::string> left;
    for (int i = 0; i < 300; ++i) {
      left.clear();
      const auto now = processes();
      for (const auto &[pid, name] : started)
        if (now.count(pid) && now.at(pid).first == name)
          left.push_back(name + " " + std::to_string(pid));
      for (const std::string &root : roots)
        if (fs::exists(root))
          left.push_back(root);
      if (left.empty() || signal == SIGINT)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(left.empty()) << "after signal " << signal << ", left: " << left.front();
    // A killed bmsim cannot remove its own folder; an interrupted one does.
    if (signal == SIGINT)
      EXPECT_FALSE(fs::exists(*results.begin())) << *results.begin() << " is left";
    fs::remove_all(*results.begin());
  }
}

} // namespace
