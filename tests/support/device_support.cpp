#include "device_support.h"

#include "bm/device_folder.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace bm::test {

namespace fs = std::filesystem;

namespace {

std::string rootVariableFor(const fs::path &root) {
  return std::string(platform::kDeviceRootVariable) + "=" + root.string();
}

} // namespace

DeviceFolder::DeviceFolder(const char *version) {
  fs::copy(BM_DEVICE_STAGE, root_.path(), fs::copy_options::recursive);
  if (!version)
    return;
  const std::string xml = root_ / "profile.xml";
  writeFile(xml, std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">"
                             "<dict><key>CoreFoundationVersionNumber</key><real>") +
                     version + "</real></dict></plist>");
  const fs::path profile = path(platform::kDeviceProfilePath);
  fs::create_directories(profile.parent_path());
  Process convert("/usr/bin/plistutil", {"-i", xml, "-o", profile, "-f", "bin"});
  if (convert.wait() != 0)
    throw std::runtime_error("plistutil could not write the device profile: " + convert.output());
  fs::remove(xml);
}

std::string DeviceFolder::installApp(const std::string &name, const std::string &bundleIdentifier,
                                     const std::string &executable) {
  return bm::test::installApp(root_.path(), name, bundleIdentifier, executable);
}

fs::path DeviceFolder::path(const std::string &devicePath) const {
  return root_.path().string() + devicePath;
}

std::string DeviceFolder::rootVariable() const { return rootVariableFor(root_.path()); }

std::string installApp(const fs::path &root, const std::string &name,
                       const std::string &bundleIdentifier, const std::string &executable) {
  const fs::path app = root / "Applications" / (name + ".app");
  fs::create_directories(app / "Resources");
  std::string info = "{ CFBundleExecutable = \"" + name + "\";";
  if (!bundleIdentifier.empty())
    info += " CFBundleIdentifier = \"" + bundleIdentifier + "\";";
  writeFile(app / "Resources" / "Info-gnustep.plist", info + " }");
  fs::copy_file(executable, app / name, fs::copy_options::overwrite_existing);
  return (app / name).string();
}

Deviced::Deviced(const fs::path &root) {
  process_ = std::make_unique<Process>(BM_DEVICED, std::vector<std::string>{root});
  const auto socket = root / "deviced.sock";
  for (int i = 0; i < 500 && !fs::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

RunningDevice::RunningDevice() {
  deviced_ = std::make_unique<Deviced>(root_.path());
  platform::setDeviceRoot(root_.path());
}

RunningDevice &RunningDevice::shared() {
  static RunningDevice device;
  return device;
}

std::string RunningDevice::rootVariable() const { return rootVariableFor(root_.path()); }

std::string RunningDevice::installPeerApp(const std::string &name,
                                          const std::string &bundleIdentifier) {
  return installApp(root_.path(), name, bundleIdentifier, BM_MACH_PEER);
}

std::unique_ptr<Process> startPeer(const std::vector<std::string> &arguments,
                                   const std::string &executable) {
  return std::make_unique<Process>(
      executable, arguments, std::vector<std::string>{RunningDevice::shared().rootVariable()});
}

bool waitForOutput(const Process &process, const std::string &text, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (process.output().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

} // namespace bm::test
