#include "settings.h"

#include "bm/device_folder.h"
#include "bm/system_names.h"
#include "guard.h"
#include "objc/bridge.h"

#include <CoreFoundation/CoreFoundation.h>

using namespace bm::objc;
using namespace bm::objc::literals;

SettingsStore Settings;

namespace {

// Written once at start-up on the main thread, before the first load; read by each load after.
void (*settingsLoadedAction)(void) = nullptr;

// The preferences file as a dictionary (autoreleased), or nil when it cannot be read.
id readPreferences() {
  const std::string path = bm::platform::devicePath(bm::kPreferencesPath);
  return send<id>("NSDictionary"_cls, "dictionaryWithContentsOfFile:"_sel, nsstring(path));
}

// The value under key when it converts with conversion (a boolean, number or string does);
// nil for an absent key and for values of other kinds.
id convertibleValue(id preferences, id key, SEL conversion) {
  id value = send<id>(preferences, "objectForKey:"_sel, key);
  return responds(value, conversion) ? value : nil;
}

bool boolSetting(id preferences, id key, bool fallback) {
  id value = convertibleValue(preferences, key, "boolValue"_sel);
  return value ? send<BOOL>(value, "boolValue"_sel) != 0 : fallback;
}

void settingsChanged(CFNotificationCenterRef, void *, CFStringRef, const void *, CFDictionaryRef) {
  bm::tweak::catchingExceptions("the settings reload", loadSettings);
}

} // namespace

extern "C" {

void loadSettings(void) {
  AutoreleasePool pool;
  id preferences = readPreferences();
  SettingsRecord loaded{};
  loaded.Enabled = boolSetting(preferences, nsstring("Enabled"), true);
  id sleepTime = convertibleValue(preferences, nsstring("PreventSleepTime"), "floatValue"_sel);
  const float seconds = sleepTime ? send<float>(sleepTime, "floatValue"_sel) : 0;
  // Anything not above 10, NaN included, is 10.
  loaded.PreventSleepTime = seconds > 10 ? seconds : 10;
  loaded.Openable = boolSetting(preferences, nsstring("Openable"), true);
  loaded.OpenTabBackgroundSafari =
      boolSetting(preferences, nsstring("OpenTabBackgroundSafari"), true);
  loaded.OpenTabBackgroundChrome =
      boolSetting(preferences, nsstring("OpenTabBackgroundChrome"), false);
  loaded.Mobilizer = boolSetting(preferences, nsstring("Mobilizer"), false);
  loaded.SafariSurvivor = boolSetting(preferences, nsstring("SafariSurvivor"), true);
  loaded.AddToReadingList = boolSetting(preferences, nsstring("AddToReadingList"), false);
  loaded.Notification = boolSetting(preferences, nsstring("Notification"), true);
  Settings.replace(loaded);
  if (settingsLoadedAction)
    settingsLoadedAction();
}

bool appSettingEnabled(id prefix, id identifier) {
  AutoreleasePool pool;
  id key = send<id>(prefix, "stringByAppendingString:"_sel, identifier);
  return key && boolSetting(readPreferences(), key, false);
}

void setSettingsLoadedAction(void (*action)(void)) { settingsLoadedAction = action; }

void registerSettingsObserver(void) {
  CFNotificationCenterAddObserver(CFNotificationCenterGetDarwinNotifyCenter(), nullptr,
                                  settingsChanged, CFSTR(BM_SETTINGS_CHANGED_NOTIFICATION), nullptr,
                                  CFNotificationSuspensionBehaviorCoalesce);
}

} // extern "C"

bool enabledFor(const char *prefix, id identifier) {
  return appSettingEnabled(nsstring(prefix), identifier);
}
