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
  return found == defaults.end() ? "false" : found->second;
}

const std::string &mobilizerPrefix() {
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
  return end != value.c_str() && !*end && number != 0;
}

} // namespace bm::sim::explore
