#include "device_support.h"

#include "bm/device.h"

#include <chrono>
#include <thread>

namespace bm::test {

RunningDevice::RunningDevice() {
  deviced_ = std::make_unique<Process>(BM_DEVICED, std::vector<std::string>{root_.path()});
  platform::setDeviceRoot(root_.path());
  const auto socket = root_.path() / "deviced.sock";
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

RunningDevice &RunningDevice::shared() {
  static RunningDevice device;
  return device;
}

std::string RunningDevice::rootVariable() const {
  return std::string(platform::kDeviceRootVariable) + "=" + root_.path().string();
}

std::string RunningDevice::installPeerApp(const std::string &name,
                                          const std::string &bundleIdentifier) {
  const auto app = root_.path() / "Applications" / (name + ".app");
  std::filesystem::create_directories(app / "Resources");
  writeFile(app / "Resources" / "Info-gnustep.plist",
            "{ CFBundleIdentifier = \"" + bundleIdentifier + "\"; CFBundleExecutable = \"" + name +
                "\"; }");
  std::filesystem::copy_file(BM_MACH_PEER, app / name,
                             std::filesystem::copy_options::overwrite_existing);
  return (app / name).string();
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
