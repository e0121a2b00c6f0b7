#include "library.h"

#include "bm/device_folder.h"
#include "device_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace bm::test {

void *librarySymbol(const char *name) {
  void *symbol = dlsym(RTLD_DEFAULT, name);
  // Stops here because callers dereference or call the result at once.
  if (!symbol) {
    std::fprintf(stderr, "the library has no symbol %s\n", name);
    std::abort();
  }
  return symbol;
}

// Finds the image that holds the implementation's address. Inherited methods count too, as the
// lookup goes up the superclasses; a missing method answers false.
bool runsLibraryCode(Class cls, const char *selector) {
  Method method = class_getInstanceMethod(cls, sel_registerName(selector));
  Dl_info info;
  if (!method || !dladdr(reinterpret_cast<void *>(method_getImplementation(method)), &info) ||
      !info.dli_fname)
    return false;
  return std::string_view(info.dli_fname).ends_with("/Brightmantle.dylib");
}

void handleMessageFrom(pid_t sender, void *message, CFIndex size) {
  // The message as the run loop receives it: the audit trailer behind it, at its rounded size.
  const size_t at = round_msg(size_t(size));
  std::vector<uint8_t> received(at + sizeof(mach_msg_audit_trailer_t));
  std::memcpy(received.data(), message, size_t(size));
  mach_msg_audit_trailer_t trailer{};
  trailer.msgh_trailer_type = MACH_MSG_TRAILER_FORMAT_0;
  trailer.msgh_trailer_size = sizeof trailer;
  trailer.msgh_audit.val[5] = uint32_t(sender);
  std::memcpy(received.data() + at, &trailer, sizeof trailer);
  handleMessage(received.data(), size);
  std::memcpy(message, received.data(), size_t(size));
}

pid_t addRunningApplication(const char *bundleIdentifier, const char *displayName, pid_t pid) {
  AutoreleasePool pool;
  id controller = send<id>("SBApplicationController"_cls, "sharedInstance"_sel);
  id application =
      send<id>(controller, "applicationWithDisplayIdentifier:"_sel, nsstring(bundleIdentifier));
  if (!application) {
    application = send<id>(send<id>(send<id>("SBApplication"_cls, "alloc"_sel),
                                    "initWithBundleIdentifier:displayName:"_sel,
                                    nsstring(bundleIdentifier), nsstring(displayName)),
                           "autorelease"_sel);
    send(controller, "addApplication:"_sel, application);
  }
  send(application, "setPid:"_sel, pid);
  return pid;
}

std::vector<uint8_t> archivedRequest(const char *bundleIdentifier, const char *url) {
  AutoreleasePool pool;
  id request = send<id>("NSMutableDictionary"_cls, "dictionary"_sel);
  send(request, "setObject:forKey:"_sel, nsstring(bundleIdentifier), nsstring("bundleIdentifier"));
  if (url)
    send(request, "setObject:forKey:"_sel,
         send<id>("NSURL"_cls, "URLWithString:"_sel, nsstring(url)), nsstring("URL"));
  id data = send<id>("NSKeyedArchiver"_cls, "archivedDataWithRootObject:"_sel, request);
  const auto *bytes = static_cast<const uint8_t *>(send<const void *>(data, "bytes"_sel));
  // Copied out while the pool still holds data, which owns the bytes.
  return std::vector<uint8_t>(bytes, bytes + send<NSUInteger>(data, "length"_sel));
}

std::string preferencesFile() { return platform::devicePath(kPreferencesPath); }

PreferenceFiles::PreferenceFiles(const std::vector<std::string> &pythonDictionaries, bool xml)
    : count_(pythonDictionaries.size()) {
  // The expressions are pasted in as Python source and saved under their position: two
  // dictionaries become files 0 and 1, the numbers that use takes.
  std::string program = "import datetime, os, plistlib, sys\n"
                        "for index, value in enumerate([";
  for (const std::string &dictionary : pythonDictionaries)
    program += dictionary + ",\n";
  program += std::string("]):\n"
                         "    with open(os.path.join(sys.argv[1], str(index)), 'wb') as f:\n"
                         "        plistlib.dump(value, f, fmt=plistlib.") +
             (xml ? "FMT_XML" : "FMT_BINARY") + ")\n";
  EXPECT_EQ(runPython(program, {folder_.path()}), 0) << program;
}

void PreferenceFiles::use(std::size_t index) const {
  ASSERT_LT(index, count_);
  const std::filesystem::path target = preferencesFile();
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::copy_file(folder_.path() / std::to_string(index), target,
                             std::filesystem::copy_options::overwrite_existing);
}

void writePreferences(const std::string &pythonDictionary, bool xml) {
  PreferenceFiles({pythonDictionary}, xml).use(0);
}

// Removing a file that is not there is no error, so this can run before anything was written.
void removePreferences() { std::filesystem::remove(preferencesFile()); }

void postSettingsChanged() {
  Process poster(BM_MACH_PEER, {"post", kSettingsChangedNotification, "1"});
  // Once the poster has ended the notification is posted, but this process may still have to run
  // its run loop to receive it.
  ASSERT_EQ(poster.wait(), 0) << poster.output();
}

std::unique_ptr<Process> startRole(const std::string &name, const std::string &bundleIdentifier,
                                   const std::string &runningApplication) {
  const std::string app = installApp(platform::deviceRoot(), name, bundleIdentifier,
                                     std::filesystem::read_symlink("/proc/self/exe"));
  std::vector<std::string> arguments{"--idle"};
  if (!runningApplication.empty())
    arguments.push_back("--runs=" + runningApplication);
  auto process = std::make_unique<Process>(app, arguments);
  EXPECT_TRUE(waitForOutput(*process, "ready\n", 20)) << process->output();
  return process;
}

std::unique_ptr<Process> startDevicePeer(const std::vector<std::string> &arguments) {
  return std::make_unique<Process>(BM_MACH_PEER, arguments);
}

std::unique_ptr<Process> startDevicePeerAs(const char *bundleIdentifier, const char *name,
                                           const std::vector<std::string> &arguments) {
  const std::string app = installApp(platform::deviceRoot(), name, bundleIdentifier, BM_MACH_PEER);
  auto process = std::make_unique<Process>(app, arguments);
  // Known before this process's run loop can serve its first message.
  addRunningApplication(bundleIdentifier, name, process->pid());
  return process;
}

} // namespace bm::test
