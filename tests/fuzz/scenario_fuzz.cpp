// bmsim's scenario parser under any text: a scenario is planned at its own generation and parsed
// whole, as "bmsim run" reads it before a device boots, and planned at another generation, as
// "bmsim matrix" reads it. It answers commands or a ScenarioError naming a line; any other way
// out (another exception, a crash, a runaway repeat) is a fault.
#include "generations.h"
#include "scenario.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bm::sim::InstalledApps apps{"com.example.radio",     "com.apple.mobilesafari",
                                           "com.google.chrome.ios", "com.apple.Preferences",
                                           "com.example.probe",     "com.example.hostile"};
  const std::string text(reinterpret_cast<const char *>(data), size);
  for (const char *generation : {"", "5.0"}) {
    try {
      bm::sim::parseScenario(bm::sim::planScenario(text, apps, generation).text, apps);
    } catch (const bm::sim::ScenarioError &) {
    }
  }
  return 0;
}
