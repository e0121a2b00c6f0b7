// The settings bundle's specifier files, Info file and PreferenceLoader entry under any bytes,
// through the Preferences stand-in that loads them, as the Settings app does: the entries are
// listed, the bundle loaded, each pane made, its rows listed, each row's value read and stored
// again, the root pane dragged past its end four times (its hidden group revealed), and the
// panes released.
//
// Input: one byte that picks the file (Brightmantle, Egg, URLCopyFeature, Others, Info, the
// entry), then the file's bytes; the other files are the bundle's own.
#include "bm/device_folder.h"
#include "bm/files.h"
#include "bm/preferences.h"
#include "bm/process.h"
#include "objc/bridge.h"

#include <CoreFoundation/CoreFoundation.h>
#include <Preferences/Preferences.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char **environ;

using namespace bm::objc;
namespace fs = std::filesystem;

namespace {

std::string root;
struct File {
  std::string path;
  std::vector<char> original;
};
std::vector<File> files;

void write(const std::string &path, const void *bytes, size_t size) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(static_cast<const char *>(bytes), std::streamsize(size));
}

// The device's Settings app has one installed application to list.
void installApplication() {
  const fs::path app = bm::platform::devicePath("/Applications/Radio.app");
  fs::create_directories(app / "Resources");
  const std::string info = "{CFBundleIdentifier = com.example.radio; CFBundleExecutable = Radio;}";
  write((app / "Resources/Info-gnustep.plist").string(), info.data(), info.size());
  write((app / "Radio").string(), "", 0);
}

// Drags the list past its end and lets go.
void overscroll(id table) {
  const CGSize content = send<CGSize>(table, selector<"contentSize">());
  send(table, selector<"setDragging:">(), BOOL(YES));
  send(table, selector<"setContentOffset:">(), CGPoint{0, content.height + 100});
  send(table, selector<"setDragging:">(), BOOL(NO));
  send(table, selector<"setContentOffset:">(), CGPoint{0, 0});
}

void showPane(const char *name) {
  AutoreleasePool pool;
  // The Settings app opens only list panes.
  Class cls = objc_getClass(name);
  Class list = objc_getClass("PSListController");
  Class super = cls;
  while (super && super != list)
    super = class_getSuperclass(super);
  if (!cls || !super)
    return;
  id pane = send<id>(send<id>(cls, selector<"alloc">()), selector<"init">());
  send(pane, selector<"viewDidLoad">());
  id rows = send<id>(pane, selector<"specifiers">());
  const NSUInteger count = send<NSUInteger>(rows, selector<"count">());
  for (NSUInteger i = 0; i < count; ++i) {
    id row = send<id>(rows, selector<"objectAtIndex:">(), i);
    id value = send<id>(pane, selector<"readPreferenceValue:">(), row);
    // A row without a value stores what a switch turned on would.
    if (!value)
      value = send<id>(objc_getClass("NSNumber"), selector<"numberWithBool:">(), BOOL(YES));
    // A domain that climbs out of the preferences folder would be stored outside the device.
    id domain = send<id>(row, selector<"propertyForKey:">(), nsstring("defaults"));
    if (isKindOf(domain, objc_getClass("NSString")) && utf8(domain).find("..") == std::string::npos)
      send(pane, selector<"setPreferenceValue:specifier:">(), value, row);
  }
  for (int drag = 0; drag < 4; ++drag)
    overscroll(send<id>(pane, selector<"table">()));
  send(pane, selector<"release">());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  bm::platform::startPlatformProcess(*argc, *argv, environ);
  kCFCoreFoundationVersionNumber = kCFCoreFoundationVersionNumber_iOS_7_0;
  root = bm::platform::makeTempFolder("bm-specifiers-fuzz");
  std::atexit([] { fs::remove_all(root); });
  bm::platform::setDeviceRoot(root);
  for (const char *part : {"/Library/PreferenceBundles", "/Library/PreferenceLoader"}) {
    fs::create_directories(root + part);
    fs::copy(std::string(BM_DEVICE_STAGE) + part, root + part, fs::copy_options::recursive);
  }
  installApplication();
  const std::string bundle =
      bm::platform::devicePath("/Library/PreferenceBundles/BrightmantleSettings.bundle/");
  for (const char *name : {"Brightmantle", "Egg", "URLCopyFeature", "Others", "Info"})
    files.push_back({bundle + name + ".plist", {}});
  files.push_back(
      {bm::platform::devicePath("/Library/PreferenceLoader/Preferences/BrightmantleSettings.plist"),
       {}});
  for (File &file : files) {
    std::ifstream in(file.path, std::ios::binary);
    file.original.assign(std::istreambuf_iterator<char>(in), {});
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  const File &file = files[data[0] % files.size()];
  write(file.path, data + 1, size - 1);
  {
    AutoreleasePool pool;
    for (const bm::platform::PreferenceEntry &entry : bm::platform::preferenceEntries())
      if (bm::platform::loadPreferenceBundle(entry))
        showPane(entry.controllerName.c_str());
    for (const char *pane :
         {"URLCopyFeatureDetailPreferenceViewController", "OthersDetailPreferenceViewController"})
      showPane(pane);
  }
  write(file.path, file.original.data(), file.original.size());
  fs::remove_all(bm::platform::devicePath("/var"));
  return 0;
}
