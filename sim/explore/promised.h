// What the library promises in names and numbers, as the walks steer by them and the model judges
// by them: the options' defaults, PreventSleepTime's floor, the over-scroll that counts, the
// processes and the pane the promises speak of.
#pragma once

#include <string>

namespace bm::sim::explore {

// The value an option has while nobody has set it: "true" or "false", or a number.
std::string optionDefault(const std::string &key);
// Whether a stored value turns a switch on: true, yes or a number other than 0.
bool isOn(const std::string &value);
// Whether an option is the device's own rather than an application's switch (BM…-ID).
inline bool isGlobalOption(const std::string &key) { return !key.starts_with("BM"); }

// PreventSleepTime below this many seconds keeps the device awake this long.
inline constexpr double kPreventSleepFloor = 10;
// Points dragged past the root pane's end that count as an over-scroll; the fourth reveals the
// hidden group.
inline constexpr double kOverscrollThreshold = 65;
inline constexpr int kOverscrollsToReveal = 4;

// The mobilizer's address of a URL is this followed by the URL as it is.
const std::string &mobilizerPrefix();
// The URL a tab was opened for: its address, or the URL in the mobilizer's address.
std::string plainURL(const std::string &address);

inline constexpr const char *kSpringBoard = "com.apple.springboard";
inline constexpr const char *kSafari = "com.apple.mobilesafari";
inline constexpr const char *kChrome = "com.google.chrome.ios";
inline constexpr const char *kSettingsApp = "com.apple.Preferences";
inline constexpr const char *kRootPane = "BrightmantlePreferenceController";
inline constexpr const char *kHiddenKey = "Mobilizer"; // the last row of the hidden group

// The identifier of a background task's assertion.
inline constexpr const char *kBackgroundTask = "UIKitBackgroundCompletionTask";
// An application's process name on the device: its executable's, as the owner of the assertions
// records it ("Radio"); empty for one the promises do not speak of.
std::string processNameOf(const std::string &app);
// What an assertion's identifier is to the library, for the application that holds it, by its
// tests in their order: the background task's own; "Called by " and the application's process
// name; "Called by Brightmantle"; "Called by " and anything else; or no task's at all.
enum class IdentifierKind {
  BackgroundTask,
  CalledByItsProcess,
  CalledByBrightmantle,
  CalledByAnother,
  Other
};
IdentifierKind identifierKind(const std::string &identifier, const std::string &app);
// The kind as the coverage names it.
const char *identifierKindName(IdentifierKind kind);

// A browser as the promises' words name it.
inline const char *browserName(const std::string &browser) {
  return browser == kChrome ? "Chrome" : "Safari";
}
inline const char *onOff(bool on) { return on ? "on" : "off"; }

} // namespace bm::sim::explore
