#include "vocabulary.h"

#include "words.h"

#include "bm/timeline.h"

#include <stdexcept>

namespace bm::sim {

namespace {

constexpr const char *kRoot = "BrightmantlePreferenceController";
constexpr const char *kURLCopy = "URLCopyFeatureDetailPreferenceViewController";
constexpr const char *kOthers = "OthersDetailPreferenceViewController";

// Every key whole, as a line writes it: the per-application ones once for each application.
std::vector<std::string> keyNames(const InstalledApps &apps) {
  std::vector<std::string> names;
  for (const PreferenceKey &key : preferenceKeys()) {
    if (!key.perApplication)
      names.push_back(key.name);
    else
      for (const std::string &app : apps)
        names.push_back(key.name + app);
  }
  return names;
}

// The prefix key names, when it is one of a per-application key.
const PreferenceKey *prefixOf(const std::string &key) {
  for (const PreferenceKey &declared : preferenceKeys())
    if (declared.perApplication && key.starts_with(declared.name))
      return &declared;
  return nullptr;
}

std::string withEquals(const std::string &field) { return field + "="; }

// Text for a cell of a Markdown table: no "|" of its own.
std::string cell(std::string text) {
  for (size_t at = 0; (at = text.find('|', at)) != std::string::npos; at += 2)
    text.replace(at, 1, "\\|");
  return text;
}

std::string code(const std::string &text) { return "`" + text + "`"; }

} // namespace

const std::vector<PreferenceKey> &preferenceKeys() {
  static const std::vector<PreferenceKey> keys{
      {"Enabled", false, "switch", "on", kRoot, false,
       "the master switch of unlimited background tasks"},
      {"PreventSleepTime", false, "seconds", "10", kRoot, false,
       "how long a locked device stays awake for an enabled application's task; below 10 the "
       "library uses 10"},
      {"BMEnable-", true, "switch", "off", kRoot, false,
       "the application's background tasks are unlimited"},
      {"BMImmediatelyIdleSleepEnable-", true, "switch", "off", kRoot, false,
       "the application's kept tasks never keep the locked device awake"},
      {"BMStartUpEnable-", true, "switch", "off", kRoot, false,
       "the application starts in the background when the device boots (iOS 6 on)"},
      {"BMAutoRelaunchEnable-", true, "switch", "off", kRoot, false,
       "the application starts again in the background when it exits (iOS 6 on)"},
      {"Mobilizer", false, "switch", "off", kRoot, true,
       "copied URLs open through the mobilizer service"},
      {"Openable", false, "switch", "on", kURLCopy, false,
       "the pasteboard watch opens copied URLs"},
      {"OpenTabBackgroundSafari", false, "switch", "on", kURLCopy, false,
       "Safari in the background opens copied URLs in new tabs"},
      {"OpenTabBackgroundChrome", false, "switch", "off", kURLCopy, false,
       "Chrome in the background opens copied URLs in new tabs"},
      {"Notification", false, "switch", "on", kURLCopy, false,
       "a banner or notification after a tab was opened or an item added"},
      {"AddToReadingList", false, "switch", "off", kURLCopy, false,
       "SpringBoard adds copied URLs to the reading list"},
      {"SafariSurvivor", false, "switch", "on", kOthers, false,
       "Safari is not suspended for events only"},
  };
  return keys;
}

const std::vector<SettingsPane> &settingsPanes() {
  static const std::vector<SettingsPane> panes{
      {kRoot, "Brightmantle",
       "the bundle's first pane (\"settings open\"); its hidden group (file \"Egg\") shows after "
       "four drags of more than 65 points past the end of its list"},
      {kURLCopy, "URLCopyFeature", "the copied-URL features, a link row of the first pane"},
      {kOthers, "Others", "other options, a link row of the first pane"},
  };
  return panes;
}

const PreferenceKey *declaredKey(const std::string &key, const InstalledApps &apps) {
  if (const PreferenceKey *prefix = prefixOf(key))
    return apps.contains(key.substr(std::string_view(prefix->name).size())) ? prefix : nullptr;
  for (const PreferenceKey &declared : preferenceKeys())
    if (key == declared.name)
      return &declared;
  return nullptr;
}

std::string keyOf(const Command &command) {
  // The Settings application shows no row of a key undeclared.
  if (command.verb == Verb::Settings)
    return command.arguments.at(1);
  const std::string &key = command.arguments.at(0);
  return key.starts_with(kUndeclared) ? key.substr(std::string_view(kUndeclared).size()) : key;
}

void checkKey(const Command &command, const InstalledApps &apps) {
  const bool bySettings = command.verb == Verb::Settings;
  const std::string &written = command.arguments.at(bySettings ? 1 : 0);
  const std::string key = keyOf(command);
  const bool undeclared = written != key;
  const bool known = declaredKey(key, apps) != nullptr;
  if (undeclared && !known)
    return;
  if (undeclared)
    throw ScenarioError(command.line, "\"" + key + "\" is a key of the library's: write it as " +
                                          key + ", without " + kUndeclared);
  if (known)
    return;
  std::string why;
  const PreferenceKey *prefix = prefixOf(key);
  if (prefix && key.size() > std::string_view(prefix->name).size()) {
    const std::string app = key.substr(std::string_view(prefix->name).size());
    why = "no application \"" + app + "\" is installed" +
          didYouMean(app, std::vector<std::string>(apps.begin(), apps.end()));
  } else {
    why = (bySettings ? "Settings has no row of \"" : "unknown key \"") + key + "\"" +
          didYouMean(key, keyNames(apps));
  }
  if (!bySettings) {
    // A line that writes the file may mean a key no one reads: the hostile and the curious.
    Command meant = command;
    meant.arguments[0] = kUndeclared + key;
    try {
      why += "; to write it all the same, say so: " + toLine(meant);
    } catch (const std::invalid_argument &) {
      why += "; to write it all the same, put " + std::string(kUndeclared) + " before it";
    }
  }
  throw ScenarioError(command.line, why);
}

void checkPane(const Command &command) {
  const std::string &pane = command.arguments.at(1);
  std::vector<std::string> names;
  for (const SettingsPane &known : settingsPanes()) {
    if (pane == known.name)
      return;
    names.push_back(known.name);
  }
  std::string why = "unknown pane \"" + pane + "\"" + didYouMean(pane, names) + "; the panes:";
  for (const std::string &name : names)
    why += " " + name;
  throw ScenarioError(command.line, why);
}

void checkApp(const Command &command, const InstalledApps &apps) {
  const std::string &app = command.arguments.at(0);
  if (!apps.contains(app))
    throw ScenarioError(command.line,
                        "unknown app \"" + app + "\"" +
                            didYouMean(app, std::vector<std::string>(apps.begin(), apps.end())) +
                            "; see bmsim list apps");
}

void checkEvent(const Command &command) {
  const EventPattern &event = command.event;
  const platform::EventKind *kind = platform::eventKind(event.name);
  if (!kind) {
    std::vector<std::string> names(platform::deviceEvents().begin(),
                                   platform::deviceEvents().end());
    throw ScenarioError(command.line, "unknown event \"" + event.name + "\"" +
                                          didYouMean(event.name, names) +
                                          "; see bmsim list events");
  }
  std::vector<std::string> fields;
  for (const auto &[name, about] : kind->fields)
    fields.emplace_back(name);
  for (const auto &[name, value] : event.fields) {
    if (kind->hasField(name))
      continue;
    std::string why =
        event.name + " has no field \"" + name + "\"" + didYouMean(name, fields, withEquals);
    if (fields.empty())
      why += "; it has no fields";
    else {
      why += "; its fields:";
      for (const std::string &field : fields)
        why += " " + field;
    }
    throw ScenarioError(command.line, why);
  }
}

std::string whereRowIs(const std::string &key) {
  // No row of an application's is hidden.
  const PreferenceKey *declared = declaredKey(key, {});
  if (!declared || !declared->hidden)
    return {};
  return key + "'s row is in the hidden group of " + declared->pane +
         ", shown once its list was dragged more than 65 points past its end four times "
         "(settings open, then settings overscroll 80 four times)";
}

const std::vector<std::string> &listNames() {
  static const std::vector<std::string> names{"apps", "keys", "panes", "events", "generations"};
  return names;
}

std::string listText(const std::string &what, const InstalledApps &apps) {
  std::string text;
  if (what == "apps") {
    text = "| Application |\n|---|\n";
    for (const std::string &app : apps)
      text += "| " + code(app) + " |\n";
  } else if (what == "keys") {
    text = "| Key | Value | Unless stored | Row | What it does |\n|---|---|---|---|---|\n";
    for (const PreferenceKey &key : preferenceKeys())
      text += "| " + code(std::string(key.name) + (key.perApplication ? "ID" : "")) + " | " +
              key.value + " | " + key.fallback + " | " + code(key.pane) +
              (key.hidden ? ", hidden group" : "") + " | " + cell(key.about) + " |\n";
  } else if (what == "panes") {
    text = "| Pane | Specifier file | What it shows |\n|---|---|---|\n";
    for (const SettingsPane &pane : settingsPanes())
      text += "| " + code(pane.name) + " | " + pane.file + " | " + cell(pane.about) + " |\n";
  } else if (what == "events") {
    text = "| Event | Reported by | Fields |\n|---|---|---|\n";
    for (const platform::EventKind &kind : platform::deviceEventKinds()) {
      std::string fields;
      for (const auto &[name, about] : kind.fields)
        fields += (fields.empty() ? "" : "; ") + code(std::string(name)) + ": " +
                  cell(std::string(about));
      text += "| " + code(std::string(kind.name)) + " | " + cell(std::string(kind.about)) + " | " +
              (fields.empty() ? "none" : fields) + " |\n";
    }
  } else if (what == "generations") {
    text = "| Release | CoreFoundation | Background time unless told | Assertions owned by | "
           "Launch at boot, relaunch on exit |\n|---|---|---|---|---|\n";
    for (const Release &release : releases()) {
      char version[32];
      std::snprintf(version, sizeof version, "%.2f", release.coreFoundation);
      const Command device = *parseLine("device ios=" + release.name, 1, apps, {});
      text += "| " + release.name + " | " + version + " | " +
              secondsText(device.device.backgroundTime) + " s | " +
              (hasBackboardd(release.coreFoundation) ? "backboardd" : "SpringBoard") + " | " +
              (hasLaunchControl(release.coreFoundation) ? "yes" : "no") + " |\n";
    }
  } else {
    throw std::invalid_argument("unknown list \"" + what + "\"" + didYouMean(what, listNames()) +
                                "; bmsim list apps, keys, panes, events or generations");
  }
  return text;
}

} // namespace bm::sim
