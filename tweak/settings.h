// The options, kept in the preferences file that the settings bundle edits. Global options are
// cached per process and reloaded on the settings-changed notification; per-application options
// ("BMEnable-" followed by an application identifier, ...) are read afresh at every test.
#pragma once

#include <objc/runtime.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>

extern "C" {

// One field per global key, named after it. All zero until the first load. A new switch needs
// its place in SettingsStore's word (kSwitches).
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
// a reader on any thread takes a whole copy: Settings->Openable for one option, Settings.current()
// for several that must come from the same load. The record lives in one atomic word (the
// float's bits, then one bit a switch), so a reader never waits and never sees half a load: the
// hooked methods read it on every call.
class SettingsStore {
public:
  SettingsRecord current() const {
    const uint64_t word = packed_.load(std::memory_order_acquire);
    SettingsRecord record{};
    const uint32_t bits = static_cast<uint32_t>(word);
    std::memcpy(&record.PreventSleepTime, &bits, sizeof bits);
    for (size_t i = 0; i < std::size(kSwitches); ++i)
      record.*kSwitches[i] = (word >> (32 + i)) & 1;
    return record;
  }
  void replace(const SettingsRecord &record) {
    uint32_t bits;
    std::memcpy(&bits, &record.PreventSleepTime, sizeof bits);
    uint64_t word = bits;
    for (size_t i = 0; i < std::size(kSwitches); ++i)
      word |= uint64_t(record.*kSwitches[i]) << (32 + i);
    packed_.store(word, std::memory_order_release);
  }

  struct Snapshot {
    SettingsRecord record;
    const SettingsRecord *operator->() const { return &record; }
  };
  Snapshot operator->() const { return {current()}; }

private:
  static constexpr bool SettingsRecord::*kSwitches[] = {&SettingsRecord::Enabled,
                                                        &SettingsRecord::Openable,
                                                        &SettingsRecord::OpenTabBackgroundSafari,
                                                        &SettingsRecord::OpenTabBackgroundChrome,
                                                        &SettingsRecord::Mobilizer,
                                                        &SettingsRecord::SafariSurvivor,
                                                        &SettingsRecord::AddToReadingList,
                                                        &SettingsRecord::Notification};
  static_assert(sizeof(float) == sizeof(uint32_t) && std::size(kSwitches) <= 32);
  static_assert(std::atomic<uint64_t>::is_always_lock_free);
  std::atomic<uint64_t> packed_{0};
};

extern SettingsStore Settings;

// Reads the preferences file and replaces the whole of Settings, a missing key (or a file that
// cannot be read) giving the key's default; then does the process's settings-loaded action.
void loadSettings(void);

// Whether the preferences file, read now, holds a true value under prefix + identifier.
bool appSettingEnabled(id prefix, id identifier);

// Reloads the settings whenever the settings-changed notification is posted. On the main
// thread, once per process.
void registerSettingsObserver(void);

// What this process does after each load of the settings (SpringBoard: its reading-list watch).
// Set at start-up, on the main thread, before the settings are first loaded; none by default.
void setSettingsLoadedAction(void (*action)(void));

} // extern "C"

// appSettingEnabled for one of the per-application prefixes ("BMEnable-", ...).
bool enabledFor(const char *prefix, id identifier);
