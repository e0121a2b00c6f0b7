/*
 * Fixed tables and small tests that give option names, stored values, process names and assertion
 * identifiers one reading, shared by whatever includes the header. The functions keep no state
 * beyond constant tables built on first use, and an unknown name gets a fallback, not an error.
 */
#include "promised.h"

#include <cstdlib>
#include <map>

namespace bm::sim::explore {

std::string optionDefault(const std::string &key) {
  static const std::map<std::string, std::string> defaults{
      {"Enabled", "true"},          {"PreventSleepTime", "10"},
      {"Openable", "true"},         {"OpenTabBackgroundSafari", "true"},
      {"SafariSurvivor", "true"},   {"Notification", "true"},
      {"Mobilizer", "false"},       {"OpenTabBackgroundChrome", "false"},
      {"AddToReadingList", "false"}};
  auto found = defaults.find(key);
  // An application's own switch (BM…) is in no table, so it is off until set.
  return found == defaults.end() ? "false" : found->second;
}

std::string processNameOf(const std::string &app) {
  static const std::map<std::string, std::string> names{{"com.example.radio", "Radio"},
                                                        {kSafari, "MobileSafari"},
                                                        {kChrome, "Chrome"},
                                                        {kSettingsApp, "Preferences"}};
  auto found = names.find(app);
  return found == names.end() ? "" : found->second;
}

IdentifierKind identifierKind(const std::string &identifier, const std::string &app) {
  // An event without one is a background task's, as the owner reported them before it said.
  if (identifier.empty() || identifier == kBackgroundTask)
    return IdentifierKind::BackgroundTask;
  const std::string name = processNameOf(app);
  // Without the check for an empty name, an unknown app would claim every "Called by " identifier
  // as its own.
  if (!name.empty() && identifier.starts_with("Called by " + name))
    return IdentifierKind::CalledByItsProcess;
  // Must come before the general "Called by " test, which would match it too.
  if (identifier.starts_with("Called by Brightmantle"))
    return IdentifierKind::CalledByBrightmantle;
  if (identifier.starts_with("Called by "))
    return IdentifierKind::CalledByAnother;
  return IdentifierKind::Other;
}

const char *identifierKindName(IdentifierKind kind) {
  switch (kind) {
  case IdentifierKind::BackgroundTask:
    return kBackgroundTask;
  case IdentifierKind::CalledByItsProcess:
    return "Called by its process";
  case IdentifierKind::CalledByBrightmantle:
    return "Called by Brightmantle";
  case IdentifierKind::CalledByAnother:
    return "Called by another process";
  case IdentifierKind::Other:
    return "no task's";
  }
  // Reached only for a value outside the enumerators; the switch has no default.
  return "";
}

const std::string &mobilizerPrefix() {
  // Adjacent literals are joined at compile time, so BM_MOBILIZER_HOST must be a string literal.
  static const std::string prefix = "http://" BM_MOBILIZER_HOST "/m?u=";
  return prefix;
}

std::string plainURL(const std::string &address) {
  return address.starts_with(mobilizerPrefix()) ? address.substr(mobilizerPrefix().size())
                                                : address;
}

bool isOn(const std::string &value) {
  if (value == "true" || value == "yes")
    return true;
  char *end = nullptr;
  const double number = std::strtod(value.c_str(), &end);
  // The whole text must be a number: "10" is on, while "0", "0.0" and "10s" are off.
  return end != value.c_str() && !*end && number != 0;
}

} // namespace bm::sim::explore
