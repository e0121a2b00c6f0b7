// The scenario language read and written in one place: every line of the kept scenarios reads
// back as the same command once written again, and each value keeps its own quoting.
#include "generations.h"
#include "scenario.h"
#include "simulated_device.h"
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace bm::sim {
namespace {

using bm::test::readFile;

// What a command says, its source line and number aside.
void expectSameCommand(const Command &read, const Command &again) {
  // EXPECT rather than ASSERT, so one failure still lets the other fields be compared and
  // reported.
  EXPECT_EQ(again.verb, read.verb);
  EXPECT_EQ(again.name, read.name);
  EXPECT_EQ(again.arguments, read.arguments);
  // The bound comes from the first reading: if the second has fewer values, the comparison above
  // has already failed, yet this loop still asks it about each index.
  for (size_t i = 0; i < read.arguments.size(); ++i)
    EXPECT_EQ(again.isQuoted(i), read.isQuoted(i)) << "value " << i;
  // Fields are compared one by one, so a failure names the one that was lost. A field added to the
  // command or its device goes unchecked until it has a line of its own here.
  EXPECT_EQ(again.device.ios, read.device.ios);
  EXPECT_EQ(again.device.coreFoundation, read.device.coreFoundation);
  EXPECT_EQ(again.device.backgroundTime, read.device.backgroundTime);
  EXPECT_EQ(again.device.rocketBootstrap, read.device.rocketBootstrap);
  EXPECT_EQ(again.device.tweak, read.device.tweak);
  EXPECT_EQ(again.event.text(), read.event.text());
  EXPECT_EQ(again.seconds, read.seconds);
  EXPECT_EQ(again.points, read.points);
  EXPECT_EQ(again.times, read.times);
  EXPECT_EQ(again.filler, read.filler);
}

TEST(ScenarioLanguage, EveryKeptScenarioReadsBackAsWritten) {
  size_t files = 0, lines = 0;
  std::vector<std::filesystem::directory_entry> entries;
  for (const char *folder : {BM_SCENARIOS, BM_BENCH})
    entries.insert(entries.end(), std::filesystem::directory_iterator(folder),
                   std::filesystem::directory_iterator());
  for (const auto &entry : entries) {
    if (entry.path().extension() != ".scn")
      continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++files;
    const std::string text = readFile(entry.path());
    // The applications of the device the scenarios play on.
    const InstalledApps apps = stagedApps();
    const ScenarioPlan plan = planScenario(text, apps);
    std::istringstream again(text);
    int number = 0;
    for (std::string line; std::getline(again, line);) {
      ++number;
      const std::optional<Command> command = parseLine(line, number, apps, plan.device);
      if (!command)
        continue;
      ++lines;
      const std::string written = toLine(*command);
      SCOPED_TRACE(std::to_string(number) + ": " + line + "  ->  " + written);
      const std::optional<Command> read = parseLine(written, number, apps, plan.device);
      ASSERT_TRUE(read);
      expectSameCommand(*command, *read);
      EXPECT_EQ(toLine(*read), written) << "written the same way again";
    }
  }
  EXPECT_GT(files, 20u);
  EXPECT_GT(lines, 500u);
}

TEST(ScenarioLanguage, EachValueKeepsItsOwnQuoting) {
  const InstalledApps apps;
  const DeviceOptions device;
  // The flags in quoted run parallel to arguments, one for each value. In the banner case the
  // quote opens after "message=", yet the whole value at index 1 counts as quoted and is written
  // back with the quotes around all of it.
  struct Case {
    const char *line;
    std::vector<std::string> arguments;
    std::vector<bool> quoted;
    const char *written;
  };
  const Case cases[] = {
      {"write PreventSleepTime 20",
       {"PreventSleepTime", "20"},
       {false, false},
       "write PreventSleepTime 20"},
      // A quoted value is a text, whatever the key's quoting.
      {"write Mobilizer \"20\"", {"Mobilizer", "20"}, {false, true}, "write Mobilizer \"20\""},
      {"copy \"see # here\"  # a comment", {"see # here"}, {true}, "copy \"see # here\""},
      {"copy \"\"", {""}, {true}, "copy \"\""},
      {"expect banner message=\"Opened x y\" within 2",
       {"banner", "message=Opened x y", "within", "2"},
       {false, true, false, false},
       "expect banner \"message=Opened x y\" within 2"},
      {"copy\tone", {"one"}, {false}, "copy one"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<Command> command = parseLine(c.line, 1, apps, device);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->arguments, c.arguments);
    EXPECT_EQ(command->quoted, c.quoted);
    EXPECT_EQ(toLine(*command), c.written);
  }
  // A quote elsewhere on the line does not make an unquoted value a text.
  EXPECT_THROW(parseLine("write \"Mobilizer\" yes", 1, apps, device), ScenarioError);
  // What no line can hold is refused rather than written wrong.
  EXPECT_THROW(toLine(commandOf("copy", {"say \"hi\""})), std::invalid_argument);
  // Scenarios are read a line at a time, so a raw newline inside a value would cut the command in
  // two.
  EXPECT_THROW(toLine(commandOf("copy", {"two\nlines"})), std::invalid_argument);
}

// Each mistake is refused with its line and what is wrong, before anything plays.
TEST(ScenarioLanguage, RefusesAMistakeNamingItsLine) {
  const InstalledApps apps{"com.example.radio", "com.apple.mobilesafari", "com.example.hostile"};
  const struct {
    const char *scenario;
    const char *says;
  } cases[] = {
      {"device\nlaunch com.example.radio\nfly away\n", "line 3: unknown command \"fly\""},
      {"device\nset Enabled\n", "line 2: missing value"},
      {"device\nwait soon\n", "line 2: bad number for wait: \"soon\""},
      {"device\nexpect device.sleep within 1x\n", "line 2: bad number for within"},
      {"# no device\nlaunch com.example.radio\n", "line 2: the first command must be \"device\""},
      {"device\nlaunch com.example.nothing\n", "line 2: unknown app \"com.example.nothing\""},
      {"device ios=9.9\n", "line 1: unknown iOS version \"9.9\""},
      {"device\ncopy \"unterminated\n", "line 2: a double quote is not closed"},
      {"device background-time=6\x01\n", "line 1: a line cannot hold a control character (0x01)"},
      {"device\nexpect device.nap\n", "line 2: unknown event \"device.nap\""},
      // What a scenario names is one of the declared names, the nearest one suggested.
      {"device\nlokc\n", "line 2: unknown command \"lokc\" (did you mean lock?)"},
      {"device\nexpect device.slep\n",
       "line 2: unknown event \"device.slep\" (did you mean device.sleep?)"},
      {"device\nexpect-no app.suspend idd=com.example.radio for 6\n",
       "line 2: app.suspend has no field \"idd\" (did you mean id=?); its fields: id"},
      {"device\nexpect tab url=x brwoser=com.apple.mobilesafari\n",
       "line 2: tab has no field \"brwoser\" (did you mean browser=?)"},
      {"device\nexpect-no device.sleep id=com.example.radio\n",
       "line 2: device.sleep has no field \"id\"; it has no fields"},
      {"device\nlaunch com.example.radoi\n",
       "line 2: unknown app \"com.example.radoi\" (did you mean com.example.radio?)"},
      {"device\nset Enabld true\n", "line 2: unknown key \"Enabld\" (did you mean Enabled?); to "
                                    "write it all the same, say so: set undeclared:Enabld true"},
      {"device\nunset Mobilzer\n", "line 2: unknown key \"Mobilzer\" (did you mean Mobilizer?)"},
      {"device\nwrite BMEnable-com.example.radoi true\n",
       "line 2: no application \"com.example.radoi\" is installed (did you mean "
       "com.example.radio?); to write it all the same, say so: write "
       "undeclared:BMEnable-com.example.radoi true"},
      {"device\nwrite undeclared:Enabled true\n",
       "line 2: \"Enabled\" is a key of the library's: write it as Enabled"},
      {"device\nsettings set NoSuchKey true\n", "line 2: Settings has no row of \"NoSuchKey\""},
      {"device\nsettings set Enabld true\n",
       "line 2: Settings has no row of \"Enabld\" (did you mean Enabled?)"},
      {"device\nsettings set undeclared:Enabled true\n",
       "line 2: Settings has no row of \"undeclared:Enabled\""},
      {"device\nsettings set BMEnable-com.example.nothing true\n",
       "line 2: no application \"com.example.nothing\" is installed"},
      {"device\nsettings open Nope\n",
       "line 2: unknown pane \"Nope\"; the panes: BrightmantlePreferenceController "
       "URLCopyFeatureDetailPreferenceViewController OthersDetailPreferenceViewController"},
      {"device\nsettings open OthersDetailPreferenceViewControler\n",
       "(did you mean OthersDetailPreferenceViewController?)"},
      {"device\nsettings opne\n", "line 2: unknown settings command \"opne\" (did you mean open?)"},
      {"device ios=5.0\nrestart backboardd\n", "line 2: this device has no backboardd"},
      {"device\nrepeat 30\nlock\nunlock\n", "line 2: \"repeat\" has no \"end\""},
      {"device\nlock\nend\n", "line 3: \"end\" without \"repeat\""},
      {"device\nrepeat 2.5\nend\n", "line 2: repeat takes a whole number"},
      {"device\nhostile Brightmantle.datasource 0\n", "line 2: hostile: usage: hostile SERVICE"},
      {"device\nhostile Brightmantle.datasource zero none\n", "line 2: hostile: the message id"},
      {"device\nhostile S 0 archive URL=link:http://example.com\n",
       "line 2: hostile: unknown kind \"link\""},
      {"device\nhostile S 0 archive info={title=string:x\n", "line 2: hostile: \"}\" is missing"},
      {"device\nhostile S 0 hex:abc\n", "line 2: hostile: hex needs an even number"},
      {"device\nhostile S 0 filler:65M\n", "line 2: hostile: filler is at most"},
      {"device\nhostile S 0 no-address filler:4K\n", "line 2: hostile: no-address is for regions"},
      {"device\nhostile S 0 region length=9 none\n", "line 2: hostile: length= is the inline"},
      {"device\nhostile S 0 none extra\n", "line 2: hostile: nothing follows the payload"},
      {"device\ncopy filler:65M x\n", "line 2: copy's filler is filler:SIZE"},
      {"device\ncopy filler:lots x\n", "line 2: copy's filler is filler:SIZE"},
      {"device\ncopy-url a b\n", "line 2: too many values; usage: copy-url URL"},
      {"device\nexpect within 5\n", "line 2: missing event before within"},
      {"device\nexpect-no for 1\n", "line 2: missing event before for"},
      {"device\nexpect\n", "line 2: missing value; usage: expect EVENT"},
      {"device\npreferences-file xml-arrays:deep\n", "line 2: preferences-file: SHAPE is"},
      {"device\npreferences-file text-lists:1000001\n", "line 2: preferences-file: SHAPE is"},
      {"device\npreferences-file pipe\n", "line 2: preferences-file: SHAPE is"},
      {"device\npreferences-file fifo now\n", "line 2: preferences-file SHAPE is followed by post"},
      {"device\nassertion com.example.radoi \"Called by Radio\"\n",
       "line 2: unknown app \"com.example.radoi\" (did you mean com.example.radio?)"},
      {"device\nassertion com.example.radio\n", "line 2: missing value; usage: assertion ID"},
      {"device\nassertion com.example.radio \"\"\n",
       "line 2: no assertion can have that identifier: it is empty"},
      {"device\nassertion com.example.radio Called by Radio\n", "line 2: too many values"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.scenario);
    try {
      parseScenario(c.scenario, apps);
      ADD_FAILURE() << "read without an error";
    } catch (const ScenarioError &error) {
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
    }
  }
}

// An application's own assertion is named by up to 256 bytes of UTF-8 in its shortest form,
// without a control character: what the owner of the assertions takes, checked at the line.
TEST(ScenarioLanguage, AnAssertionIsNamedByTextTheOwnerTakes) {
  const InstalledApps apps{"com.example.radio"};
  const std::string longest(256, 'x');
  const struct {
    std::string identifier;
    const char *refused; // nullptr: taken
  } cases[] = {
      {"Called by Radio, from -[RadioAppDelegate play:]", nullptr},
      {"Called by R\xC3\xA1"
       "dio \xE2\x80\x94 \xF0\x9F\x93\xBB",
       nullptr},
      {longest, nullptr},
      {longest + "x", "it is longer than 256 bytes"},
      {"Called by\xC2\x85Radio", "it holds a control character"}, // NEL, a C1 control
      {"Called by \x7FRadio", "control character"},               // the line itself refuses DEL
      {"Called by \xFFRadio", "it is not UTF-8"},
      {"Called by \xC0\xAFRadio", "it is not UTF-8"},         // an over-long "/"
      {"Called by \xE0\x80\xAFRadio", "it is not UTF-8"},     // and longer still
      {"Called by \xED\xA0\x80Radio", "it is not UTF-8"},     // a surrogate
      {"Called by \xF4\x90\x80\x80Radio", "it is not UTF-8"}, // past U+10FFFF
      {"Called by \xE2\x80", "it is not UTF-8"},              // cut short
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.identifier);
    const std::string scenario = "device\nassertion com.example.radio \"" + c.identifier + "\"\n";
    try {
      const std::vector<Command> commands = parseScenario(scenario, apps);
      EXPECT_EQ(c.refused, nullptr) << "taken";
      ASSERT_EQ(commands.size(), 2u);
      EXPECT_EQ(commands[1].arguments,
                (std::vector<std::string>{"com.example.radio", c.identifier}));
    } catch (const ScenarioError &error) {
      ASSERT_NE(c.refused, nullptr) << error.what();
      EXPECT_NE(std::string(error.what()).find(c.refused), std::string::npos) << error.what();
    }
  }
}

} // namespace
} // namespace bm::sim
