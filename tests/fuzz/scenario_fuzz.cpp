// bmsim's scenario parser under any text: a scenario is parsed whole, as "bmsim run" parses it
// before a device boots. It answers commands or a ScenarioError naming a line; any other way out
// (another exception, a crash, a runaway repeat) is a fault.
#include "sim/scenario.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bm::sim::InstalledApps apps{"com.example.radio",     "com.apple.mobilesafari",
                                           "com.google.chrome.ios", "com.apple.Preferences",
                                           "com.example.probe",     "com.example.hostile"};
  try {
    bm::sim::parseScenario(std::string(reinterpret_cast<const char *>(data), size), apps);
  } catch (const bm::sim::ScenarioError &) {
  }
  return 0;
}
