#include "device_support.h"

#include "bm/device_folder.h"
#include "bm/owners.h"
#include "simulated_device.h"

#include <unistd.h>

#include <stdexcept>

namespace bm::test {

namespace fs = std::filesystem;

namespace {} // namespace

std::string installApp(const fs::path &root, const std::string &name,
                       const std::string &bundleIdentifier, const std::string &executable) {
  // The system's own daemons lie where the platform keeps them, the applications in /Applications.
  const bool daemon =
      bundleIdentifier == "com.apple.springboard" || bundleIdentifier == "com.apple.backboardd";
  const fs::path app =
      root / (daemon ? "System/Library/CoreServices" : "Applications") / (name + ".app");
  fs::create_directories(app / "Resources");
  std::string info = "{ CFBundleExecutable = \"" + name + "\";";
  if (!bundleIdentifier.empty())
    info += " CFBundleIdentifier = \"" + bundleIdentifier + "\";";
  writeFile(app / "Resources" / "Info-gnustep.plist", info + " }");
  // Copied beside it and renamed over it: a process of an earlier test may still be running the
  // executable installed before, which cannot be written while it runs.
  const fs::path installing = app / (name + ".installing");
  fs::copy_file(executable, installing, fs::copy_options::overwrite_existing);
  fs::rename(installing, app / name);
  return (app / name).string();
}

Deviced::Deviced(const fs::path &root) {
  // mkstemp replaces the X's inside this string, so afterwards output holds the real path.
  std::string output = (fs::temp_directory_path() / "bmdeviced-XXXXXX").string();
  const int fd = mkstemp(output.data());
  if (fd < 0)
    throw std::runtime_error("cannot create an output file");
  ::close(fd);
  process_ = std::make_unique<Process>(sim::startDeviced(root, output), output);
}

// deviced_ is declared after root_ and so is destroyed first: the process ends before its folder
// is removed.
RunningDevice::RunningDevice() {
  deviced_ = std::make_unique<Deviced>(root_.path());
  platform::setDeviceRoot(root_.path());
}

RunningDevice &RunningDevice::shared() {
  static RunningDevice device;
  return device;
}

std::string RunningDevice::rootVariable() const { return platform::deviceRootEntry(root_.path()); }

std::string RunningDevice::installPeerApp(const std::string &name,
                                          const std::string &bundleIdentifier) {
  return installApp(root_.path(), name, bundleIdentifier, BM_MACH_PEER);
}

std::unique_ptr<Process> startPeer(const std::vector<std::string> &arguments,
                                   const std::string &executable) {
  return std::make_unique<Process>(
      executable, arguments, std::vector<std::string>{RunningDevice::shared().rootVariable()});
}

HeldRights heldRights() {
  HeldRights held;
  // Held until the function returns, so the bootstrap name is alive during the count and its extra
  // reference can be subtracted below.
  const platform::SendRight bootstrap = platform::taskBootstrapPort();
  mach_port_name_array_t names = nullptr;
  mach_port_type_array_t types = nullptr;
  mach_msg_type_number_t count = 0, typeCount = 0;
  if (mach_port_names(mach_task_self(), &names, &count, &types, &typeCount) != KERN_SUCCESS)
    throw std::runtime_error("mach_port_names failed");
  for (mach_msg_type_number_t i = 0; i < count; ++i) {
    // One name can add to several counts: a port with both a receive and a send right adds 1 to
    // each.
    held.send += (types[i] & MACH_PORT_TYPE_SEND) != 0;
    held.receive += (types[i] & MACH_PORT_TYPE_RECEIVE) != 0;
    held.sendOnce += (types[i] & MACH_PORT_TYPE_SEND_ONCE) != 0;
    held.deadNames += (types[i] & MACH_PORT_TYPE_DEAD_NAME) != 0;
  }
  // The kernel placed both arrays in this process's memory, and the caller must free them.
  vm_deallocate(mach_task_self(), vm_address_t(names), count * sizeof *names);
  vm_deallocate(mach_task_self(), vm_address_t(types), typeCount * sizeof *types);
  mach_port_get_refs(mach_task_self(), bootstrap.get(), MACH_PORT_RIGHT_SEND, &held.bootstrapRefs);
  --held.bootstrapRefs; // the holder's own
  return held;
}

std::ostream &operator<<(std::ostream &out, const HeldRights &held) {
  return out << "{send " << held.send << ", receive " << held.receive << ", send-once "
             << held.sendOnce << ", dead " << held.deadNames << ", bootstrap references "
             << held.bootstrapRefs << "}";
}

} // namespace bm::test
