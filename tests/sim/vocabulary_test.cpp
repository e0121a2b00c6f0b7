// What a scenario may name, declared once: the keys against the settings bundle's own specifier
// files, the language's reference against the tables, a word the author means on purpose, and
// the suggestion a mistake gets.
#include "scenario.h"
#include "simulated_device.h"
#include "support.h"
#include "verbs.h"
#include "vocabulary.h"
#include "words.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace bm::sim {
namespace {

using bm::test::readFile;

// The keys of a specifier file's rows, each as written ("BMEnable-" for a row of each
// application).
std::set<std::string> rowKeys(const std::string &file) {
  const std::string text = readFile(std::string(BM_SETTINGS_RESOURCES) + "/" + file + ".plist");
  static const std::regex key(R"(<key>key</key>\s*<string>([^<]*)</string>)");
  std::set<std::string> keys;
  for (auto at = std::sregex_iterator(text.begin(), text.end(), key); at != std::sregex_iterator();
       ++at)
    keys.insert((*at)[1]);
  return keys;
}

// Every declared key is a row of the pane it names, in its hidden group or not, and every row of
// the bundle is a declared key: the table cannot drift from the panes a person sees.
TEST(Vocabulary, TheKeysAreTheRowsOfTheSettingsPanes) {
  std::set<std::string> declared;
  for (const SettingsPane &pane : settingsPanes()) {
    SCOPED_TRACE(pane.name);
    std::set<std::string> shown, hidden;
    for (const PreferenceKey &key : preferenceKeys())
      if (std::string(key.pane) == pane.name)
        (key.hidden ? hidden : shown).insert(key.name);
    EXPECT_EQ(rowKeys(pane.file), shown);
    // Only the first pane has a hidden group, in "Egg".
    if (std::string(pane.file) == "Brightmantle")
      EXPECT_EQ(rowKeys("Egg"), hidden);
    else
      EXPECT_TRUE(hidden.empty());
  }
}

// docs/scenarios.md holds each table as bmsim list prints it, and names every command.
TEST(Vocabulary, TheReferenceHoldsTheTables) {
  const std::string reference = readFile(BM_SCENARIO_REFERENCE);
  ASSERT_FALSE(reference.empty()) << BM_SCENARIO_REFERENCE;
  const InstalledApps apps = stagedApps();
  for (const std::string &what : listNames()) {
    SCOPED_TRACE(what);
    const std::string mark = "<!-- bmsim list " + what + " -->\n";
    const size_t at = reference.find(mark);
    ASSERT_NE(at, std::string::npos) << "no " << mark;
    const std::string table = listText(what, apps);
    EXPECT_EQ(reference.substr(at + mark.size(), table.size()), table)
        << "docs/scenarios.md's table differs from bmsim list " << what << "; it prints:\n"
        << table;
  }
  for (const VerbRow &row : verbTable())
    EXPECT_NE(reference.find(std::string("`") + row.usage + "`"), std::string::npos)
        << "the reference does not give `" << row.usage << "`";
}

// A key that is no key of the library's, or of an application the device does not have, is
// written when the line says it means it; the key stored is the key without the mark.
TEST(Vocabulary, AnUndeclaredKeyIsWrittenWhenMeant) {
  const InstalledApps apps{"com.example.radio"};
  const DeviceOptions device;
  for (const char *line : {"write undeclared:BMEnable-com.example.other true",
                           "set undeclared:Weird 3", "unset undeclared:Weird"}) {
    SCOPED_TRACE(line);
    const std::optional<Command> command = parseLine(line, 1, apps, device);
    ASSERT_TRUE(command);
    EXPECT_EQ("undeclared:" + keyOf(*command), command->arguments[0]);
  }
  EXPECT_EQ(keyOf(*parseLine("settings set BMEnable-com.example.radio false", 1, apps, device)),
            "BMEnable-com.example.radio");
  EXPECT_EQ(keyOf(*parseLine("write BMEnable-com.example.radio true", 1, apps, device)),
            "BMEnable-com.example.radio");
  // The Settings application's refusal names where a hidden row is and how to show it.
  EXPECT_NE(whereRowIs("Mobilizer").find("hidden group of BrightmantlePreferenceController"),
            std::string::npos);
  EXPECT_EQ(whereRowIs("Enabled"), "");
}

TEST(Vocabulary, SuggestsTheNearestWord) {
  const std::vector<std::string> words{"lock",         "unlock",      "launch",
                                       "device.sleep", "device.wake", "id"};
  const struct {
    const char *word;
    const char *nearest;
  } cases[] = {
      {"lokc", "lock"},                // two beside each other swapped
      {"unlokc", "unlock"},            // in a longer word
      {"device.slep", "device.sleep"}, // a letter left out
      {"devise.wake", "device.wake"},  // one changed
      {"idd", "id"},                   // one too many
      {"laun", "launch"},              // cut short
      {"launched", "launch"},          // more after it
      {"fly", ""},                     // nothing near
      {"lock", ""},                    // itself is no suggestion
      {"", ""},                        // nor is anything for nothing
      {"xyz.sleep", ""},               // three edits in a word of nine: too far
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(nearestWord(c.word, std::vector<std::string_view>(words.begin(), words.end())),
              c.nearest);
  }
  EXPECT_EQ(editDistance("kitten", "sitting"), 3u);
  EXPECT_EQ(editDistance("", "abc"), 3u);
  EXPECT_EQ(editDistance("ab", "ba"), 1u);
  EXPECT_EQ(didYouMean("idd", words, [](const std::string &w) { return w + "="; }),
            " (did you mean id=?)");
}

} // namespace
} // namespace bm::sim
