// The settings reader under any preferences file: the bytes (XML, binary or neither) become the
// preferences file of a device folder of this process, then loadSettings and appSettingEnabled
// read it. Whatever the file holds, the settings come out whole: the sleep time 10 or more (a
// larger number, infinity too, is used unchanged; nothing else, NaN included, gets through).
#include "bm/device_folder.h"
#include "bm/files.h"
#include "bm/process.h"
#include "bm/system_names.h"
#include "objc/bridge.h"
#include "tweak/settings.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

extern char **environ;

namespace {

std::string preferencesFile;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  bm::platform::startPlatformProcess(*argc, *argv, environ);
  const std::string folder = bm::platform::makeTempFolder("bm-settings-fuzz");
  bm::platform::setDeviceRoot(folder);
  preferencesFile = bm::platform::devicePath(bm::kPreferencesPath);
  std::filesystem::create_directories(std::filesystem::path(preferencesFile).parent_path());
  // The folder goes when the process ends, however it ends.
  static const std::string root = folder;
  std::atexit([] { std::filesystem::remove_all(root); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  {
    std::ofstream file(preferencesFile, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(data), std::streamsize(size));
  }
  loadSettings();
  const SettingsRecord settings = Settings.current();
  if (!(settings.PreventSleepTime >= 10)) {
    std::fprintf(stderr, "PreventSleepTime came out as %f\n", double(settings.PreventSleepTime));
    std::abort();
  }
  using bm::objc::nsstring;
  bm::objc::AutoreleasePool pool;
  for (const char *identifier : {"com.example.radio", "com.apple.mobilesafari", ""})
    for (const char *prefix : {"BMEnable-", "BMImmediatelyIdleSleepEnable-", "BMStartUpEnable-",
                               "BMAutoRelaunchEnable-"})
      appSettingEnabled(nsstring(prefix), nsstring(identifier));
  return 0;
}
