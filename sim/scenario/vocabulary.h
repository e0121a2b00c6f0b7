// What a scenario may name besides its commands, each declared once: the preference keys the
// library reads, the Settings panes that show them, and the events of the device with their
// fields (bm/timeline.h). The parser refuses a name that is none of them, nearest one suggested;
// bmsim list and the language's reference print them from here.
#pragma once

#include "scenario.h"

#include <string>
#include <vector>

namespace bm::sim {

// A preference key of the library's, and where the Settings application shows its row.
struct PreferenceKey {
  const char *name;     // the key, or for a key of each application its prefix ("BMEnable-")
  bool perApplication;  // followed by an installed application's bundle identifier
  const char *value;    // what it holds: "switch" or "seconds"
  const char *fallback; // the library's value when the key is not stored
  const char *pane;     // the pane whose row it is (settingsPanes())
  bool hidden;          // the row is in the pane's hidden group, shown only once revealed
  const char *about;
};
// Every key, in the order the language's reference lists them.
const std::vector<PreferenceKey> &preferenceKeys();

// A pane of the settings bundle, by its class: "settings open PANE" opens it.
struct SettingsPane {
  const char *name;
  const char *file; // its specifier file in the bundle, without ".plist"
  const char *about;
};
const std::vector<SettingsPane> &settingsPanes();

// The word a set, write or unset line puts before a key that is no key of the library's, or that
// names an application the device does not have, to write it all the same.
inline constexpr const char *kUndeclared = "undeclared:";

// The declared key that key is (per-application ones with the application's identifier after
// the prefix), or none.
const PreferenceKey *declaredKey(const std::string &key, const InstalledApps &apps);

// Checks the key of a set, write or unset line (the key as written at command.arguments[0]) or of
// a settings set line (command.arguments[1]); throws ScenarioError saying what is wrong with an
// unknown key and the key nearest to it; and, for a line that may write anything, how to mean it.
void checkKey(const Command &command, const InstalledApps &apps);
// The key a set, write, unset or settings set line stores: as written, the undeclared mark of a
// set, write or unset left out.
std::string keyOf(const Command &command);

// Refuses, with ScenarioError and the nearest one, a pane that is not one of settingsPanes().
void checkPane(const Command &command);
// Refuses an application that is not installed, with the nearest one.
void checkApp(const Command &command, const InstalledApps &apps);
// Refuses an expectation's event that is not one of the device's, or a field its kind does not
// carry, with the nearest one.
void checkEvent(const Command &command);

// Why the Settings application may not show the row of key, in words to add to its refusal: a
// row of a hidden group and how to reveal it; empty for a key whose row is always there.
std::string whereRowIs(const std::string &key);

// What "bmsim list WHAT" prints: the applications, keys, panes, events or generations as tables
// (Markdown, as docs/scenarios.md holds them). Throws std::invalid_argument for another WHAT.
std::string listText(const std::string &what, const InstalledApps &apps);
// The WHATs listText knows.
const std::vector<std::string> &listNames();

} // namespace bm::sim
