/*
 * Copies the staged device into a new temporary folder and then edits only that copy, leaving the
 * stage as it was. Device paths are placed under the copy's root, and the destructor removes the
 * tree unless it is kept.
 */
#include "device_folder_copy.h"

#include "bm/device_folder.h"
#include "bm/files.h"
#include "bm/system_names.h"

#include <sstream>

namespace fs = std::filesystem;

namespace bm::sim {

DeviceFolder::DeviceFolder(bool keep) : root_(platform::makeTempFolder("bmsim")), keep_(keep) {
  try {
    fs::copy(BM_DEVICE_STAGE, root_, fs::copy_options::recursive);
  } catch (...) {
    // The destructor does not run for a constructor that throws, so a half-made copy is removed
    // here, even with keep. The error_code form keeps a failed removal from replacing the first
    // error.
    std::error_code error;
    fs::remove_all(root_, error);
    throw;
  }
}

DeviceFolder::~DeviceFolder() {
  std::error_code error;
  if (!keep_)
    fs::remove_all(root_, error);
}

void DeviceFolder::writeProfile(double coreFoundation, std::optional<double> backgroundTime) {
  const fs::path profile = path(platform::kDeviceProfilePath);
  fs::create_directories(profile.parent_path());
  std::ostringstream text;
  // 17 significant digits let a double come back exactly when the text is parsed.
  text.precision(17);
  text << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
       << "<key>CoreFoundationVersionNumber</key><real>" << coreFoundation << "</real>";
  if (backgroundTime)
    text << "<key>BackgroundTime</key><real>" << *backgroundTime << "</real>";
  text << "</dict></plist>\n";
  platform::writeFileWhole(profile.string(), text.str());
}

void DeviceFolder::installRocketBootstrap() {
  fs::create_directories(path("/usr/lib"));
  fs::copy_file(BM_ROCKETBOOTSTRAP, path("/usr/lib/librocketbootstrap.dylib"),
                fs::copy_options::overwrite_existing);
}

void DeviceFolder::removeLibrary() {
  const fs::path library = path(kLibraryPath);
  fs::remove(library);
  fs::remove(fs::path(library).replace_extension(".plist")); // its filter
}

fs::path DeviceFolder::path(const std::string &devicePath) const {
  // Joined as strings: with the / of fs::path, an absolute path such as /usr/lib would replace
  // root_ and name this machine's own folder.
  return root_.string() + devicePath;
}

std::string DeviceFolder::rootEntry() const { return platform::deviceRootEntry(root_.string()); }

} // namespace bm::sim
