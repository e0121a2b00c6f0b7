// A device's folder: a copy of the staged device under /tmp, made to measure (with the library or
// without it, with RocketBootstrap or without it, with a profile or without one), and removed
// when it ends unless kept. bmsim's devices, the tests' devices and in_device are all made here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace bm::sim {

class DeviceFolder {
public:
  // A whole copy of the staged device; throws std::runtime_error or std::filesystem's error.
  explicit DeviceFolder(bool keep = false);
  DeviceFolder(const DeviceFolder &) = delete;
  DeviceFolder &operator=(const DeviceFolder &) = delete;
  ~DeviceFolder();

  // What kind of device it is and, when given, how long a background task may last; a folder
  // without a profile is a device on which no process starts.
  void writeProfile(double coreFoundation, std::optional<double> backgroundTime = {});
  // RocketBootstrap at /usr/lib/librocketbootstrap.dylib.
  void installRocketBootstrap();
  // The device without the library (and its filter).
  void removeLibrary();

  const std::filesystem::path &root() const { return root_; }
  // Where a device path lies on this machine.
  std::filesystem::path path(const std::string &devicePath) const;
  // The environment entry that hands this device to a process.
  std::string rootEntry() const;

private:
  std::filesystem::path root_;
  bool keep_;
};

} // namespace bm::sim
