// bmsim as a person meets it: scenarios it refuses before booting anything, and a failed
// expectation failing the run.
#include "support.h"
#include "verbs.h"

#include "bm/process.h"
#include "bm/timeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using bm::test::Process;

struct Outcome {
  int status;
  std::string output;
};

Outcome run(const std::string &scenario) {
  bm::test::TempDir folder;
  const std::string file = folder / "scenario.scn";
  bm::test::writeFile(file, scenario);
  Process bmsim(BM_BMSIM, {"run", file});
  const int status = bmsim.wait(60);
  return {status, bmsim.output()};
}

// The scenario language's errors are checked against the parser itself (ScenarioLanguage); here,
// that bmsim says one, with its line, and answers 2 before anything boots.
TEST(Bmsim, RefusesABadScenarioNamingTheLine) {
  const struct {
    const char *scenario;
    const char *says;
  } cases[] = {
      {"device\nlaunch com.example.radio\nfly away\n", "line 3: unknown command \"fly\""},
      {"device\nlaunch com.example.nothing\n", "line 2: unknown app \"com.example.nothing\""},
      // Names a check could not tell from a mistake: each one refused, the nearest suggested.
      {"device ios=7.0 background-time=3\nlaunch com.example.radio\nhome\n"
       "expect-no app.suspend idd=com.example.radio for 6\n",
       "line 4: app.suspend has no field \"idd\" (did you mean id=?)"},
      {"device\nsettings open Nope\n", "line 2: unknown pane \"Nope\"; the panes: "},
      {"device\nset Enabld true\n",
       "line 2: unknown key \"Enabld\" (did you mean Enabled?); to write it all the same, say "
       "so: set undeclared:Enabld true"},
      {"device\nwrite BMEnable-com.example.radoi true\n",
       "line 2: no application \"com.example.radoi\" is installed (did you mean "
       "com.example.radio?)"},
  };
  for (const auto &c : cases) {
    const Outcome outcome = run(c.scenario);
    EXPECT_EQ(outcome.status, 2) << c.scenario << outcome.output;
    EXPECT_NE(outcome.output.find(c.says), std::string::npos) << c.scenario << outcome.output;
    EXPECT_EQ(outcome.output.find("device.boot"), std::string::npos) << "nothing was booted";
  }

  Process missing(BM_BMSIM, {"run", "/nonexistent/scenario.scn"});
  EXPECT_EQ(missing.wait(), 2);
  EXPECT_NE(missing.output().find("cannot be read"), std::string::npos) << missing.output();
}

// A settings line the Settings application's user could not play fails at its line, saying why;
// once the hidden group is shown, the same line stores its value.
TEST(Bmsim, ASettingsLineItsUserCouldNotPlayFailsThere) {
  const std::string open = "device ios=7.0\nsettings open\n"
                           "expect settings.rows pane=BrightmantlePreferenceController\n";
  const std::string reveal = "repeat 4\nsettings overscroll 80\nend\n";
  const struct {
    std::string scenario;
    int status;
    const char *says;
  } cases[] = {
      {open + "settings set Mobilizer true\nwait 1\n", 1,
       "FAILED line 4: settings set Mobilizer true\n  the Settings application could not: no row "
       "of Mobilizer is shown; Mobilizer's row is in the hidden group of "
       "BrightmantlePreferenceController"},
      {"device ios=7.0\nsettings overscroll 80\n", 1,
       "FAILED line 2: settings overscroll 80\n  the Settings application could not: no pane is "
       "open"},
      {open + reveal + "settings set Mobilizer true\nexpect settings.set key=Mobilizer value=1\n",
       0, "every expectation held"},
  };
  for (const auto &c : cases) {
    const Outcome outcome = run(c.scenario);
    EXPECT_EQ(outcome.status, c.status) << c.scenario << outcome.output;
    EXPECT_NE(outcome.output.find(c.says), std::string::npos) << c.scenario << outcome.output;
  }
}

// The shell says which line it cannot read and plays on: never a device error.
TEST(Bmsim, TheShellSaysAnUnreadableLineAndGoesOn) {
  bm::test::TempDir folder;
  const std::string input = folder / "input";
  bm::test::writeFile(input, "copy \"unterminated\n"
                             "launch com.example.nothing\n"
                             "lock\n"
                             "copy \"again\n"
                             "unlock\n"
                             "device ios=5.0\n");
  Process shell("/bin/sh", {"-c", "exec \"$0\" shell < \"$1\"", BM_BMSIM, input});
  EXPECT_EQ(shell.wait(60), 0) << shell.output();
  const std::string output = shell.output();
  for (const char *says :
       {"line 1: a double quote is not closed", "line 2: unknown app \"com.example.nothing\"",
        "device.lock", "line 4: a double quote is not closed", "device.unlock",
        "line 6: the device has booted already"})
    EXPECT_NE(output.find(says), std::string::npos) << says << "\n" << output;
  EXPECT_EQ(output.find("device error"), std::string::npos) << output;
}

TEST(Bmsim, AFailedExpectationFailsTheRun) {
  const Outcome outcome = run("device ios=7.0\n"
                              "expect device.boot ios=7.0 cf=847.2*\n"
                              "launch com.example.radio\n"
                              "expect app.launch id=com.example.radio mode=background within 2\n");
  EXPECT_EQ(outcome.status, 1) << outcome.output;
  EXPECT_NE(outcome.output.find("FAILED line 4: expect app.launch"), std::string::npos)
      << outcome.output;
  EXPECT_NE(outcome.output.find("expected app.launch id=com.example.radio mode=background within "
                                "2 s; it did not happen"),
            std::string::npos)
      << outcome.output;
  EXPECT_NE(outcome.output.find("app.launch id=com.example.radio mode=foreground"),
            std::string::npos)
      << "the last events are shown: " << outcome.output;
}

// Nothing is said after the verdict: an application still starting as its device ends (a
// scenario that ends on launch) ends with it, unheard. Played several times on the wall clock,
// where the application's start races the device's end.
TEST(Bmsim, NothingIsSaidAfterTheVerdict) {
  bm::test::TempDir folder;
  const std::string file = folder / "launch.scn";
  bm::test::writeFile(file, "device\nlaunch com.apple.mobilesafari\n");
  for (int i = 0; i < 8; ++i) {
    Process bmsim(BM_BMSIM, {"--clock=wall", "run", file});
    ASSERT_EQ(bmsim.wait(60), 0) << bmsim.output();
    // What an application left behind would say, it says soon after.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string output = bmsim.output();
    const std::string verdict = file + ": every expectation held (";
    const size_t at = output.rfind(verdict);
    ASSERT_NE(at, std::string::npos) << output;
    EXPECT_EQ(output.find('\n', at), output.size() - 1) << "said after the verdict:\n" << output;
  }
}

// expect-no looks at every event since the last line that is not an expectation, through its
// time: one that came while an earlier expectation waited fails it, as does one in its window.
TEST(Bmsim, ANegativeExpectationSeesEventsBeforeItsLineAndDuringIt) {
  const struct {
    const char *scenario;
    int status;
  } cases[] = {
      {"device ios=7.0\nlock\nexpect device.lock\nexpect-no device.lock for 1\n", 1},
      {"device ios=7.0\nlaunch com.example.radio\nexpect-no app.tick for 3\n", 1},
      {"device ios=7.0\nlock\nexpect device.lock\nunlock\nexpect device.unlock\n"
       "expect-no device.lock for 1\n",
       0},
  };
  for (const auto &c : cases) {
    const Outcome outcome = run(c.scenario);
    EXPECT_EQ(outcome.status, c.status) << c.scenario << outcome.output;
    if (c.status == 1)
      EXPECT_NE(outcome.output.find("; it happened"), std::string::npos) << outcome.output;
  }
}

// A copied text of any length up to the pasteboard's bound reaches the browser whole; a longer
// one is not copied, bmsim says why, and the device goes on.
TEST(Bmsim, LongTextsAreCopiedUpToTheBound) {
  const Outcome outcome =
      run("device ios=7.0\n"
          "launch com.apple.mobilesafari\n"
          "home\n"
          "expect app.background id=com.apple.mobilesafari\n"
          "wait 1.5\n"
          "copy filler:1M \"the end: http://example.com/long-text\"\n"
          "expect tab browser=com.apple.mobilesafari url=http://example.com/long-text within 5\n"
          "copy filler:40M \"http://example.com/too-long\"\n"
          "expect-no tab for 2\n"
          "copy-url \"not a url\"\n"
          "copy \"http://example.com/after\"\n"
          "expect tab browser=com.apple.mobilesafari url=http://example.com/after\n");
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("copy: nothing copied: the text is 40.0 MiB; the pasteboard holds "
                                "at most 32.0 MiB"),
            std::string::npos)
      << outcome.output;
  EXPECT_NE(outcome.output.find("copy-url: nothing copied: \"not a url\" is not a URL"),
            std::string::npos)
      << outcome.output;
}

// At each generation boundary the library takes the interface its generation calls for, where
// the device offers both: the device names the one that did the job. A copied URL keeps its query
// and fragment whole in the tab, the banner and the reading list.
TEST(Bmsim, EachGenerationTakesItsOwnInterface) {
  const std::string url = "http://example.com/page?q=1&r=two#part";
  const struct {
    const char *cf;
    const char *tabTold;     // the line that expects how the tab is told
    const char *readingList; // the reading list's expectation, or none below 793
  } cases[] = {
      {"674.9", "expect notification body=\"Opened URL\"", nullptr},
      {"675", "expect banner message=\"Opened URL\" via=observer:addBulletin:forFeed:", nullptr},
      {"792.9", "expect banner message=\"Opened URL\" via=observer:addBulletin:forFeed:", nullptr},
      {"793", "expect banner message=\"Opened URL\" via=observer:addBulletin:forFeed:",
       "expect readinglist.add url=\"URL\" via=WebReadingList"},
      {"847.1", "expect banner message=\"Opened URL\" via=observer:addBulletin:forFeed:",
       "expect readinglist.add url=\"URL\" via=WebReadingList"},
      {"847.2", "expect banner message=\"Opened URL\" via=_queueBulletin:",
       "expect readinglist.add url=\"URL\" via=SSReadingList"},
  };
  auto withURL = [&](std::string line) {
    for (size_t at; (at = line.find("URL")) != std::string::npos;)
      line.replace(at, 3, url);
    return line + "\n";
  };
  for (const auto &c : cases) {
    std::string scenario = std::string("device cf=") + c.cf + "\n";
    if (c.readingList)
      scenario += "set AddToReadingList true\n";
    scenario += "launch com.apple.mobilesafari\nhome\n"
                "expect app.background id=com.apple.mobilesafari\nwait 1.5\n";
    scenario += withURL("copy \"URL\"");
    scenario += withURL("expect tab browser=com.apple.mobilesafari url=\"URL\"");
    scenario += withURL(c.tabTold);
    if (c.readingList) {
      scenario += withURL(c.readingList);
      scenario += withURL("expect banner message=\"Added to ReadingList URL\"");
    }
    const Outcome outcome = run(scenario);
    EXPECT_EQ(outcome.status, 0) << "cf " << c.cf << ":\n" << scenario << outcome.output;
  }
}

// The lock-time timer lets the device sleep through the lock controller before iOS 7 and through
// the backlight controller from iOS 7 on.
TEST(Bmsim, IdleSleepIsAllowedThroughEachGenerationsController) {
  for (const auto &[cf, via] :
       {std::pair{"847.1", "SBAwayController"}, std::pair{"847.2", "SBBacklightController"}}) {
    const Outcome outcome = run(std::string("device cf=") + cf +
                                "\nlock\nexpect device.lock\n"
                                "expect idlesleep.allow via=" +
                                via + " within 14\n");
    EXPECT_EQ(outcome.status, 0) << "cf " << cf << ":\n" << outcome.output;
  }
}

// The process of the given name whose parent is parent; 0 when there is none (yet).
int childNamed(int parent, const std::string &name) {
  for (const bm::platform::ProcessInfo &process : bm::platform::listProcesses())
    if (process.parent == parent && process.name == name)
      return process.pid;
  return 0;
}

TEST(Bmsim, ASystemProcessThatEndsEndsTheRun) {
  bm::test::TempDir folder;
  const std::string file = folder / "scenario.scn";
  bm::test::writeFile(file, "device\nwait 60\n");
  // Killed from outside, on the wall clock: the device keeps that clock too.
  Process bmsim(BM_BMSIM, {"--clock=wall", "run", file});
  int springBoard = 0;
  for (int i = 0; i < 200 && !springBoard; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    springBoard = childNamed(bmsim.pid(), "SpringBoard");
  }
  ASSERT_NE(springBoard, 0) << bmsim.output();
  // Killed once the device has booted and the run waits, not while SpringBoard still starts.
  ASSERT_TRUE(bm::test::waitForOutput(bmsim, "> wait 60", 30)) << bmsim.output();
  ::kill(springBoard, SIGKILL);
  EXPECT_EQ(bmsim.wait(60), 1) << "not a hang: " << bmsim.output();
  EXPECT_NE(bmsim.output().find("device error: SpringBoard has ended"), std::string::npos)
      << bmsim.output();
}

// The process of the given name below root, at any depth; 0 when there is none (yet).
int descendantNamed(int root, const std::string &name) {
  const std::vector<bm::platform::ProcessInfo> processes = bm::platform::listProcesses();
  std::map<int, int> parents;
  for (const bm::platform::ProcessInfo &process : processes)
    parents[process.pid] = process.parent;
  for (const bm::platform::ProcessInfo &process : processes) {
    if (process.name != name)
      continue;
    for (int above = process.parent; above > 1; above = parents.count(above) ? parents[above] : 0)
      if (above == root)
        return process.pid;
  }
  return 0;
}

// An interrupt is no failure: bmsim ends its devices, says where it stopped, answers 130 and says
// no "FAILED", for one file and for several (each in a child bmsim, which the interrupt reaches
// through its parent).
TEST(Bmsim, AnInterruptEndsTheRunAsInterruptedNotFailed) {
  bm::test::TempDir folder;
  const std::string file = folder / "long.scn";
  bm::test::writeFile(file, "device\nwait 60\n");
  const struct {
    std::vector<std::string> arguments;
    int signal;
    std::vector<const char *> says;
  } cases[] = {
      {{"--clock=wall", "run", file}, SIGINT, {"interrupted at line 2", "long.scn: interrupted ("}},
      {{"--clock=wall", "run", file}, SIGTERM, {"interrupted at line 2"}},
      {{"--clock=wall", "run", file, file},
       SIGINT,
       {"interrupted at line 2", "bmsim run: interrupted: 0 of 2 files played whole"}},
  };
  for (const auto &c : cases) {
    Process bmsim(BM_BMSIM, c.arguments);
    // Interrupted as it waits: once it plays the wait, its device booted.
    ASSERT_TRUE(bm::test::waitForOutput(bmsim, "> wait 60", 30)) << bmsim.output();
    const int springBoard = descendantNamed(bmsim.pid(), "SpringBoard");
    ASSERT_NE(springBoard, 0) << bmsim.output();
    ::kill(bmsim.pid(), c.signal);
    EXPECT_EQ(bmsim.wait(30), 130) << bmsim.output();
    for (const char *says : c.says)
      EXPECT_NE(bmsim.output().find(says), std::string::npos) << says << "\n" << bmsim.output();
    EXPECT_EQ(bmsim.output().find("FAILED"), std::string::npos) << bmsim.output();
    EXPECT_NE(::kill(springBoard, 0), 0) << "SpringBoard outlived bmsim";
  }
}

// bmsim shell --record writes what was typed as a scenario that plays again, and fails at its
// expectation of the tab once the tab's option is off; with no action, nothing is written.
TEST(Bmsim, TheShellRecordsWhatWasPlayed) {
  bm::test::TempDir folder;
  const std::string typed = folder / "typed", recorded = folder / "recorded.scn";
  // What a person types, the lines coming as they are read: standard input is a file.
  const auto shell = [&](const std::string &lines) {
    bm::test::writeFile(typed, lines);
    Process bmsim("/bin/sh",
                  {"-c", "exec \"$0\" shell --record \"$1\" < \"$2\"", BM_BMSIM, recorded, typed});
    EXPECT_EQ(bmsim.wait(60), 0) << bmsim.output();
    return bmsim.output();
  };
  const std::string said = shell("device ios=7.0\nlaunch com.apple.mobilesafari\nhome\nwait 1.5\n"
                                 "copy \"see http://example.com/shell\"\nwait 2\n");
  ASSERT_NE(said.find("recorded in " + recorded), std::string::npos) << said;
  std::ifstream in(recorded);
  std::stringstream text;
  text << in.rdbuf();
  const std::string scenario = text.str();
  EXPECT_EQ(scenario.rfind("device ios=7.0 background-time=180\n", 0), 0u) << scenario;
  const std::string tab = "expect tab browser=com.apple.mobilesafari url=http://example.com/shell";
  EXPECT_NE(scenario.find("home\nwait "), std::string::npos) << scenario;
  EXPECT_NE(scenario.find("copy \"see http://example.com/shell\"\n" + tab), std::string::npos)
      << scenario;

  const Outcome replay = run(scenario);
  EXPECT_EQ(replay.status, 0) << scenario << replay.output;
  const size_t afterDevice = scenario.find('\n') + 1;
  const Outcome off = run(scenario.substr(0, afterDevice) +
                          "write OpenTabBackgroundSafari false\n" + scenario.substr(afterDevice));
  EXPECT_EQ(off.status, 1) << off.output;
  EXPECT_NE(off.output.find("FAILED line "), std::string::npos) << off.output;
  EXPECT_NE(off.output.find(": " + tab), std::string::npos) << off.output;

  std::filesystem::remove(recorded);
  const std::string nothing = shell("device\nwait 0.5\n");
  EXPECT_NE(nothing.find("nothing was recorded"), std::string::npos) << nothing;
  EXPECT_FALSE(std::filesystem::exists(recorded));
}

// A recording of a lock and a wait expects the sleep once PreventSleepTime has passed, and none
// before: played again on a device whose radio never keeps it awake, which sleeps at once, it
// fails at that line, where an expectation of the sleep alone would hold.
TEST(Bmsim, ARecordingOfALockFailsWhenTheDeviceSleepsAtOnce) {
  bm::test::TempDir folder;
  const std::string typed = folder / "typed", recorded = folder / "recorded.scn";
  bm::test::writeFile(typed, "device ios=7.0 background-time=5\n"
                             "write BMEnable-com.example.radio true\nlaunch com.example.radio\n"
                             "home\nwait 1\nlock\nwait 14\n");
  Process shell("/bin/sh",
                {"-c", "exec \"$0\" shell --record \"$1\" < \"$2\"", BM_BMSIM, recorded, typed});
  ASSERT_EQ(shell.wait(60), 0) << shell.output();
  const std::string scenario = bm::test::readFile(recorded);
  const std::string quiet = "lock\nexpect-no device.sleep for ";
  ASSERT_NE(scenario.find(quiet), std::string::npos) << scenario;
  const double seconds = std::atof(scenario.c_str() + scenario.find(quiet) + quiet.size());
  EXPECT_GE(seconds, 8) << scenario;
  EXPECT_LT(seconds, 10) << scenario;
  EXPECT_NE(scenario.find("\nexpect device.sleep\n"), std::string::npos) << scenario;

  const Outcome replay = run(scenario);
  EXPECT_EQ(replay.status, 0) << scenario << replay.output;
  const size_t afterDevice = scenario.find('\n') + 1;
  const Outcome atOnce = run(scenario.substr(0, afterDevice) +
                             "write BMImmediatelyIdleSleepEnable-com.example.radio true\n" +
                             scenario.substr(afterDevice));
  EXPECT_EQ(atOnce.status, 1) << atOnce.output;
  EXPECT_NE(atOnce.output.find(": expect-no device.sleep for "), std::string::npos)
      << atOnce.output;
}

// bmsim list prints each table a scenario may name from; another name is refused with the
// nearest.
TEST(Bmsim, ListsWhatAScenarioMayName) {
  const struct {
    const char *what;
    const char *holds;
  } cases[] = {
      {"apps", "| `com.example.radio` |"},
      {"keys", "| `BMEnable-ID` | switch | off |"},
      {"panes", "| `OthersDetailPreferenceViewController` | Others |"},
      {"events", "| `app.suspend` |"},
      {"generations", "| 6.0 | 793.00 | 600 s | backboardd | yes |"},
  };
  for (const auto &c : cases) {
    Process list(BM_BMSIM, {"list", c.what});
    EXPECT_EQ(list.wait(), 0) << c.what << list.output();
    EXPECT_NE(list.output().find(c.holds), std::string::npos) << c.what << list.output();
  }
  Process wrong(BM_BMSIM, {"list", "evnts"});
  EXPECT_EQ(wrong.wait(), 2);
  EXPECT_NE(wrong.output().find("\"evnts\" is not one of apps, keys, panes, events, generations "
                                "(did you mean events?)"),
            std::string::npos)
      << wrong.output();
}

// bmsim serve refuses what it cannot serve before anything boots, and SIGTERM ends it with every
// process of its device.
TEST(Bmsim, ServeRefusesAndEndsWithItsDevice) {
  bm::test::TempDir folder;
  const std::string bad = folder / "bad.scn";
  bm::test::writeFile(bad, "device\nfly away\n");
  // A port that is taken.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ::getsockname(taken, reinterpret_cast<sockaddr *>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));
  const struct {
    std::vector<std::string> arguments;
    const char *says;
  } cases[] = {
      {{"serve", "--port", "eighty"}, "serve: --port: \"eighty\" is not a number"},
      {{"serve", "/nonexistent/scenario.scn"}, "cannot be read"},
      {{"serve", bad}, "line 2: unknown command \"fly\""},
      {{"serve", "--port", port}, "cannot be had"},
  };
  for (const auto &c : cases) {
    Process serve(BM_BMSIM, c.arguments);
    EXPECT_EQ(serve.wait(20), 2) << serve.output();
    EXPECT_NE(serve.output().find(c.says), std::string::npos) << serve.output();
    EXPECT_EQ(serve.output().find("device.boot"), std::string::npos) << serve.output();
  }
  ::close(taken);

  Process serve(BM_BMSIM, {"serve", "--port", "0"});
  int springBoard = 0, deviced = 0;
  for (int i = 0; i < 200 && !springBoard; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    springBoard = childNamed(serve.pid(), "SpringBoard");
    deviced = childNamed(serve.pid(), "deviced");
  }
  ASSERT_NE(springBoard, 0) << serve.output();
  ASSERT_NE(deviced, 0) << serve.output();
  EXPECT_NE(serve.output().find("the device is at http://127.0.0.1:"), std::string::npos);
  ::kill(serve.pid(), SIGTERM);
  EXPECT_EQ(serve.wait(20), 0) << serve.output();
  EXPECT_NE(serve.output().find("the device has ended"), std::string::npos) << serve.output();
  for (const int pid : {springBoard, deviced})
    EXPECT_NE(::kill(pid, 0), 0) << pid << " outlived bmsim serve";
}

// bmsim explore refuses what it cannot do before it boots anything, saying why (each option's
// checks: CommandLine).
TEST(Bmsim, ExploreRefusesBadInput) {
  const struct {
    std::vector<std::string> words;
    const char *why;
  } cases[] = {
      {{"--walks", "0"}, "explore: --walks: takes a whole number from 1"},
      {{"--fast"}, "explore: unknown option --fast"},
  };
  for (const auto &each : cases) {
    std::vector<std::string> words{"explore"};
    words.insert(words.end(), each.words.begin(), each.words.end());
    Process explore(BM_BMSIM, words);
    EXPECT_EQ(explore.wait(10), 2) << each.why;
    EXPECT_NE(explore.output().find(each.why), std::string::npos) << explore.output();
  }
}

// bmsim --help says the commands; bmsim run --help run's options alone; bmsim help scenarios the
// language, from its tables; --version the version. (What each help holds: Usage.)
TEST(Bmsim, SaysHowItIsUsed) {
  Process top(BM_BMSIM, {"--help"});
  EXPECT_EQ(top.wait(), 0);
  EXPECT_NE(top.output().find("usage: bmsim [OPTION...] COMMAND"), std::string::npos);
  EXPECT_NE(top.output().find("\n  explore "), std::string::npos) << top.output();
  Process run(BM_BMSIM, {"run", "--help"});
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(run.output().rfind("usage: bmsim run [OPTION...] FILE...\n", 0), 0u) << run.output();
  for (const char *other : {"--seed", "--port", "--recordings", "--shrink-minutes", "Commands:"})
    EXPECT_EQ(run.output().find(other), std::string::npos) << other << "\n" << run.output();
  Process version(BM_BMSIM, {"--version"});
  EXPECT_EQ(version.wait(), 0);
  EXPECT_EQ(version.output().rfind("bmsim ", 0), 0u) << version.output();

  Process help(BM_BMSIM, {"help", "scenarios"});
  EXPECT_EQ(help.wait(), 0);
  const std::string text = help.output();
  // The language's part comes from its tables: every verb with its usage, every event.
  std::string flat; // the help with its line breaks and indents as single spaces
  for (std::istringstream words(text); words;) {
    std::string word;
    if (words >> word)
      flat += " " + word;
  }
  flat += " ";
  for (const bm::sim::VerbRow &row : bm::sim::verbTable()) {
    std::string usage;
    for (std::istringstream words(row.usage); words;) {
      std::string word;
      if (words >> word)
        usage += " " + word;
    }
    EXPECT_NE(flat.find(usage + " "), std::string::npos) << row.name;
  }
  for (const std::string_view event : bm::platform::deviceEvents())
    EXPECT_NE(flat.find(" " + std::string(event) + " "), std::string::npos) << event;
  Process wrong(BM_BMSIM, {"fly"});
  EXPECT_EQ(wrong.wait(), 2);
}

} // namespace
