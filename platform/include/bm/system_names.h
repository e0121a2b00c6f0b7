// The names by which Brightmantle's own parts find each other on the device, written once here:
// the library, bmsim, the tests and the benchmarks read them from this header.
#pragma once

// Posted as a Darwin notification when the preferences have changed. A macro, so that CFSTR()
// takes it as it takes a literal.
#define BM_SETTINGS_CHANGED_NOTIFICATION "jp.kelvra.Brightmantle.settingschanged"

namespace bm {

// The library, where the injection platform loads it from.
inline constexpr const char *kLibraryPath =
    "/Library/MobileSubstrate/DynamicLibraries/Brightmantle.dylib";
// The preferences file that the settings bundle writes and the library reads.
inline constexpr const char *kPreferencesPath =
    "/var/mobile/Library/Preferences/jp.kelvra.Brightmantle.plist";
inline constexpr const char *kSettingsChangedNotification = BM_SETTINGS_CHANGED_NOTIFICATION;

} // namespace bm
