// The options, kept in the preferences file that the settings bundle edits. Global options are
// cached per process and reloaded on the settings-changed notification; per-application options
// ("BMEnable-" followed by an application identifier, ...) are read afresh at every test.
#pragma once

#include <objc/runtime.h>

#include <mutex>

extern "C" {

// One field per global key, named after it. All zero until the first load.
struct SettingsRecord {
  bool Enabled;
  float PreventSleepTime; // seconds, more than 10 once loaded
  bool Openable;
  bool OpenTabBackgroundSafari;
  bool OpenTabBackgroundChrome;
  bool Mobilizer;
  bool SafariSurvivor;
  bool AddToReadingList;
  bool Notification;
};

// The settings in force. loadSettings (on the main thread) replaces the whole record at once, and
// a reader on any thread takes a whole copy under the lock: Settings->Openable for one option,
// Settings.current() for several that must come from the same load.
class SettingsStore {
public:
  SettingsRecord current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return record_;
  }
  void replace(const SettingsRecord &record) {
    std::lock_guard<std::mutex> lock(mutex_);
    record_ = record;
  }

  struct Snapshot {
    SettingsRecord record;
    const SettingsRecord *operator->() const { return &record; }
  };
  Snapshot operator->() const { return {current()}; }

private:
  mutable std::mutex mutex_;
  SettingsRecord record_{};
};

extern SettingsStore Settings;

// Reads the preferences file and replaces the whole of Settings, a missing key (or a file that
// cannot be read) giving the key's default; then updates the reading-list watch.
void loadSettings(void);

// Whether the preferences file, read now, holds a true value under prefix + identifier.
bool appSettingEnabled(id prefix, id identifier);

// Reloads the settings whenever "jp.kelvra.Brightmantle.settingschanged" is posted. On the main
// thread, once per process.
void registerSettingsObserver(void);

// What this process does after each load of the settings (SpringBoard: its reading-list watch).
// Set at start-up, on the main thread, before the settings are first loaded; none by default.
void setSettingsLoadedAction(void (*action)(void));

} // extern "C"

// appSettingEnabled for one of the per-application prefixes ("BMEnable-", ...).
bool enabledFor(const char *prefix, id identifier);
