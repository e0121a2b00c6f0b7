/*
 * Builds the JSON that describes a device from three sources: the options handed in are copied
 * field by field, the applications are listed from the staged Applications folder, and the panes
 * are read from the settings bundle's property lists under the same stage.
 */
#include "serve_device.h"

#include "serve_json.h"

#include "bm/device_folder.h"
#include "bm/foundation.h"
#include "objc/bridge.h"

using namespace bm::objc;
using json = nlohmann::json;

namespace bm::sim {

namespace {

constexpr const char *kBundlePath = "/Library/PreferenceBundles/BrightmantleSettings.bundle";
// The specifier files of the settings bundle that the page draws.
constexpr const char *kPanes[] = {"Brightmantle", "Egg", "URLCopyFeature", "Others"};

} // namespace

json describeDevice(const DeviceOptions &options, const std::string &file) {
  AutoreleasePool pool;
  // Starts as an empty array, so a stage without applications gives [] and not null.
  json apps = json::array();
  for (const platform::InstalledApplication &app :
       platform::installedApplications(BM_DEVICE_STAGE "/Applications"))
    apps.push_back({{"id", app.bundleIdentifier}, {"name", app.displayName}});
  json panes = json::object();
  for (const char *name : kPanes)
    panes[name] = toJson(platform::readPropertyList(std::string(BM_DEVICE_STAGE) + kBundlePath +
                                                    "/" + name + ".plist"));
  return {{"ios", options.ios},
          {"cf", options.coreFoundation},
          {"backgroundTime", options.backgroundTime},
          {"tweak", options.tweak},
          {"apps", apps},
          {"panes", panes},
          {"file", file}};
}

} // namespace bm::sim
