#include "device_description.h"

#include "property_json.h"

#include "bm/device_folder.h"
#include "bm/foundation.h"
#include "bm/preferences.h"
#include "objc/bridge.h"

#include <CoreFoundation/CoreFoundation.h>

#include <cstdio>
#include <optional>

using namespace bm::objc;
using namespace bm::objc::literals;
using json = nlohmann::json;

namespace bm::sim {

namespace {

constexpr const char *kApplications = BM_DEVICE_STAGE "/Applications";
constexpr const char *kBundle =
    BM_DEVICE_STAGE "/Library/PreferenceBundles/BrightmantleSettings.bundle";

// The settings bundle's panes, by the controller that shows each, the first one its entry's:
// the specifier file of its rows, filtered by PreferenceLoader's filter as the bundle filters
// them, and the file of its hidden group (added as it is, unfiltered).
struct PaneFiles {
  const char *controller;
  const char *rows;
  const char *hidden;
};
constexpr PaneFiles kPanes[] = {
    {"BrightmantlePreferenceController", "Brightmantle", "Egg"},
    {"URLCopyFeatureDetailPreferenceViewController", "URLCopyFeature", nullptr},
    {"OthersDetailPreferenceViewController", "Others", nullptr},
};

// A specifier file's rows as the Settings app loads them, filtered at the version when one is
// given; none for no file.
json rowsOf(const char *file, std::optional<double> at) {
  json rows = json::array();
  if (!file)
    return rows;
  id list =
      platform::specifierFileRows(std::string(kBundle) + "/" + file + ".plist", kApplications);
  const NSUInteger count = send<NSUInteger>(list, "count"_sel);
  for (NSUInteger i = 0; i < count; ++i) {
    id row = send<id>(list, "objectAtIndex:"_sel, i);
    // PLFilterKey's property; the stand-in's own classes are not registered in bmsim.
    id filter = send<id>(row, "objectForKey:"_sel, nsstring("pl_filter"));
    if (!at || platform::passesPreferenceLoaderFilter(filter, *at))
      rows.push_back(toJson(row));
  }
  return rows;
}

json titleOf(const char *file) {
  id title = send<id>(readPropertyList(std::string(kBundle) + "/" + file + ".plist"),
                      "objectForKey:"_sel, nsstring("title"));
  return isKindOf(title, "NSString"_cls) ? json(utf8(title)) : json(file);
}

} // namespace

json describeDevice(const DeviceOptions &options, const std::string &file) {
  AutoreleasePool pool;
  const double version = options.coreFoundation;
  char cf[32];
  std::snprintf(cf, sizeof cf, "%.2f", version);
  const bool backboardd = hasBackboardd(version);
  json apps = json::array();
  for (const platform::InstalledApplication &app : platform::installedApplications(kApplications))
    apps.push_back({{"id", app.bundleIdentifier}, {"name", app.displayName}});
  json panes = json::object();
  for (const PaneFiles &pane : kPanes)
    panes[pane.controller] = {{"title", titleOf(pane.rows)},
                              {"rows", rowsOf(pane.rows, version)},
                              {"hidden", rowsOf(pane.hidden, std::nullopt)}};
  return {{"ios", options.ios},
          {"cf", cf},
          {"backgroundTime", options.backgroundTime},
          {"tweak", options.tweak},
          {"file", file},
          {"backboardd", backboardd},
          {"assertionOwner", backboardd ? "backboardd" : "SpringBoard"},
          {"look", version >= kCFCoreFoundationVersionNumber_iOS_7_0 ? "flat" : "glossy"},
          {"apps", apps},
          {"rootPane", kPanes[0].controller},
          {"panes", panes}};
}

} // namespace bm::sim
