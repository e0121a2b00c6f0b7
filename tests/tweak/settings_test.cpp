// The settings as the library reads them from the preferences file.
#include "library.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace bm::objc;
using namespace bm::objc::literals;
using bm::test::appEnabled;
using bm::test::reloadSettings;
using bm::test::settings;
using bm::test::writePreferences;

// Each test starts and ends with no preferences file. Removing the file doesn't touch the record
// already in memory, which may still hold another test's values, so a test reloads before it looks
// at settings().
class Settings : public testing::Test {
protected:
  void SetUp() override { bm::test::removePreferences(); }
  void TearDown() override { bm::test::removePreferences(); }
};

// Checks the record as it stands and loads nothing itself, so the caller must reload first. The
// defaults are a mix of true and false, so a value wrongly taken as a switch, whichever way it
// converts, fails at least one line here.
void expectDefaults(const char *why) {
  SCOPED_TRACE(why);
  const SettingsRecord &s = settings();
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.PreventSleepTime, 10);
  EXPECT_TRUE(s.Openable);
  EXPECT_TRUE(s.OpenTabBackgroundSafari);
  EXPECT_FALSE(s.OpenTabBackgroundChrome);
  EXPECT_FALSE(s.Mobilizer);
  EXPECT_TRUE(s.SafariSurvivor);
  EXPECT_FALSE(s.AddToReadingList);
  EXPECT_TRUE(s.Notification);
  EXPECT_FALSE(appEnabled("BMEnable-", "com.example.radio"));
}

TEST_F(Settings, DefaultsWithoutAFile) {
  reloadSettings();
  expectDefaults("no preferences file");
}

TEST_F(Settings, ReadsEveryGlobalKeyFromBothPropertyListForms) {
  for (bool xml : {false, true}) {
    SCOPED_TRACE(xml ? "XML" : "binary");
    // Each value is the opposite of its default, or 30 against the default of 10, so a key that
    // went unread would show.
    writePreferences("{'Enabled': False, 'PreventSleepTime': 30, 'Openable': False,"
                     " 'OpenTabBackgroundSafari': False, 'OpenTabBackgroundChrome': True,"
                     " 'Mobilizer': True, 'SafariSurvivor': False, 'AddToReadingList': True,"
                     " 'Notification': False}",
                     xml);
    reloadSettings();
    const SettingsRecord &s = settings();
    EXPECT_FALSE(s.Enabled);
    EXPECT_EQ(s.PreventSleepTime, 30);
    EXPECT_FALSE(s.Openable);
    EXPECT_FALSE(s.OpenTabBackgroundSafari);
    EXPECT_TRUE(s.OpenTabBackgroundChrome);
    EXPECT_TRUE(s.Mobilizer);
    EXPECT_FALSE(s.SafariSurvivor);
    EXPECT_TRUE(s.AddToReadingList);
    EXPECT_FALSE(s.Notification);
  }
}

TEST_F(Settings, PreventSleepTimeIsMoreThanTenSeconds) {
  // Values below the minimum of 10 are raised to it, as 5 and -3 are, while 10.5 keeps its
  // fraction. Text is converted when it holds a number: '30' gives 30, but 'abc' and 'nan' give
  // 10. The expected values are exact as floats, so plain equality is enough.
  const struct {
    const char *value; // a Python expression, or nullptr for an absent key
    float seconds;
  } cases[] = {
      {"5", 10},  {"10", 10},    {"10.5", 10.5}, {"600", 600},  {nullptr, 10},
      {"-3", 10}, {"'abc'", 10}, {"'30'", 30},   {"'nan'", 10}, {"True", 10},
  };
  std::vector<std::string> dictionaries;
  // An absent key is written as "{}", a file that exists but lacks the key, unlike the case with
  // no file at all.
  for (const auto &c : cases)
    dictionaries.push_back(c.value ? std::string("{'PreventSleepTime': ") + c.value + "}" : "{}");
  // Files are chosen by index, so the dictionaries must stay in the order of the cases.
  const bm::test::PreferenceFiles files(dictionaries);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(dictionaries[i]);
    files.use(i);
    reloadSettings();
    EXPECT_EQ(settings().PreventSleepTime, cases[i].seconds);
  }
}

TEST_F(Settings, SwitchesConvertAsThePlatformConverts) {
  const struct {
    const char *value;
    bool enabled;
  } cases[] = {{"True", true},  {"False", false}, {"1", true},   {"0", false},
               {"'YES'", true}, {"'no'", false},  {"'1'", true}, {"2.5", true}};
  std::vector<std::string> dictionaries;
  // The same value goes under a per-application key, whose default is off, and under Openable,
  // whose default is on. Whichever way it converts, one of the two must leave its default: 'no'
  // has to turn Openable off, and 2.5 has to turn the application on.
  for (const auto &c : cases)
    dictionaries.push_back(std::string("{'BMEnable-com.example.radio': ") + c.value +
                           ", 'Openable': " + c.value + "}");
  const bm::test::PreferenceFiles files(dictionaries);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(dictionaries[i]);
    files.use(i);
    reloadSettings();
    EXPECT_EQ(appEnabled("BMEnable-", "com.example.radio"), cases[i].enabled);
    EXPECT_EQ(settings().Openable, cases[i].enabled);
  }
}

// Nothing here reloads or posts the notification, so each answer has to come from the file as it
// is at that moment, including after a change of form or a removal.
TEST_F(Settings, PerApplicationSwitchesAreReadAfreshAtEveryTest) {
  writePreferences("{'BMEnable-com.example.radio': True}");
  EXPECT_TRUE(appEnabled("BMEnable-", "com.example.radio"));
  // The key is the prefix followed directly by the identifier.
  EXPECT_FALSE(appEnabled("BMEnable-", "com.example"));
  EXPECT_FALSE(appEnabled("BMStartUpEnable-", "com.example.radio"));

  writePreferences("{'BMEnable-com.example.radio': False}");
  EXPECT_FALSE(appEnabled("BMEnable-", "com.example.radio"));
  writePreferences("{'BMEnable-com.example.radio': True}", true);
  EXPECT_TRUE(appEnabled("BMEnable-", "com.example.radio"));
  bm::test::removePreferences();
  EXPECT_FALSE(appEnabled("BMEnable-", "com.example.radio"));
}

TEST_F(Settings, GlobalOptionsChangeOnlyWithTheNotification) {
  writePreferences("{'AddToReadingList': True, 'PreventSleepTime': 20}");
  reloadSettings();
  // Stops the test on failure, because the later wait for this option to become false would
  // otherwise succeed at once and prove nothing.
  ASSERT_TRUE(settings().AddToReadingList);

  writePreferences("{'AddToReadingList': False, 'PreventSleepTime': 20}");
  bm::test::runFor(0.5);
  EXPECT_TRUE(settings().AddToReadingList) << "changed without the notification";

  bm::test::postSettingsChanged();
  // The change need not have arrived when the post returns, so the test waits for it, up to a
  // limit.
  EXPECT_TRUE(bm::test::runUntil([] { return !settings().AddToReadingList; }, 10));

  // A removed key is back to its default after the next notification.
  writePreferences("{'AddToReadingList': False}");
  // PreventSleepTime was 20 in both earlier files, so reaching 10 shows that a reload starts from
  // the defaults and doesn't keep old values for missing keys.
  bm::test::postSettingsChanged();
  EXPECT_TRUE(bm::test::runUntil([] { return settings().PreventSleepTime == 10; }, 10));
}

// What follows a reload that raises: the settings read before it are in force, and the log names
// what ended, for whoever reads it.
void raiseInTheReload() {
  send(objc_getClass("NSException"), "raise:format:"_sel, nsstring("TestException"),
       nsstring("raised after the settings were read"));
}

TEST_F(Settings, AReloadThatRaisesIsLoggedAndKeepsWhatItRead) {
  auto setAction =
      bm::test::libraryFunction<decltype(setSettingsLoadedAction)>("setSettingsLoadedAction");
  setAction(raiseInTheReload);
  writePreferences("{'PreventSleepTime': 30}");
  bm::test::postSettingsChanged();
  std::vector<std::string> caught;
  EXPECT_TRUE(bm::test::runUntil(
      [&] {
        for (std::string &line : bm::test::takeCaughtExceptions())
          caught.push_back(std::move(line));
        return !caught.empty();
      },
      10));
  setAction(nullptr);
  ASSERT_EQ(caught.size(), 1u);
  EXPECT_NE(caught[0].find("Brightmantle: the settings reload ended with an exception"),
            std::string::npos)
      << caught[0];
  EXPECT_EQ(settings().PreventSleepTime, 30);
}

// Reads in binary mode so that the bytes compare exactly. An empty file, or one that can't be
// opened, gives an empty string.
std::string contents(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(Settings, AnUnreadableFileGivesTheDefaultsAndStaysAsItIs) {
  // A binary property list, cut short.
  writePreferences("{'Enabled': False, 'BMEnable-com.example.radio': True}");
  // Both values in this file differ from their defaults, so anything salvaged from the truncated
  // half would fail expectDefaults.
  const std::string whole = contents(bm::test::preferencesFile());

  const struct {
    const char *name;
    std::string bytes;
  } files[] = {
      {"empty", ""},
      {"truncated", whole.substr(0, whole.size() / 2)},
      {"not a property list", "Enabled = NO; <<<\x01\x02"},
      {"an array at the root", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array>"
                               "<string>Enabled</string></array></plist>"},
  };
  for (const auto &file : files) {
    bm::test::writeFile(bm::test::preferencesFile(), file.bytes);
    reloadSettings();
    expectDefaults(file.name);
    // Compared after the reload, to show that reading neither repairs nor replaces a file it can't
    // use.
    EXPECT_EQ(contents(bm::test::preferencesFile()), file.bytes) << file.name;
  }

  // Values of other kinds count as absent.
  std::vector<std::string> dictionaries;
  // An array, data, a date and a dictionary, each placed under all ten keys at once. These are
  // Python expressions, so the comma left after the last entry is allowed.
  for (const char *value : {"[True]", "b'\\x01'", "datetime.datetime(2020, 1, 1)", "{'a': True}"}) {
    std::string dictionary = "{";
    for (const char *key : {"Enabled", "PreventSleepTime", "Openable", "OpenTabBackgroundSafari",
                            "OpenTabBackgroundChrome", "Mobilizer", "SafariSurvivor",
                            "AddToReadingList", "Notification", "BMEnable-com.example.radio"})
      dictionary += std::string("'") + key + "': " + value + ", ";
    dictionaries.push_back(dictionary + "}");
  }
  const bm::test::PreferenceFiles others(dictionaries);
  for (std::size_t i = 0; i < dictionaries.size(); ++i) {
    others.use(i);
    reloadSettings();
    expectDefaults(dictionaries[i].c_str());
  }
}

} // namespace
