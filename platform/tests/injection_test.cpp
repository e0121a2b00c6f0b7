/*
 * Runs the library loader on a folder of filter files and copies of one fixture library, then
 * checks which copies load, in what order, and what is logged about the others. Each loaded copy
 * calls bm_test_library_loaded from its constructor, which records the path, so the test sees real
 * loads and not just the loader's answer.
 */
#include "bm/device_folder.h"
#include "bm/injection.h"
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {
std::vector<std::string> constructorsRun;
}

// The fixture finds this function by name with dlsym, so it needs C linkage, default visibility
// and a test program that exports its symbols.
extern "C" __attribute__((visibility("default"))) void bm_test_library_loaded(const char *path) {
  constructorsRun.push_back(path);
}

namespace {

namespace fs = std::filesystem;
using bm::platform::kDynamicLibrariesPath;

// Filter files written by plistlib; "-" stands for a file that is no property list at all.
constexpr const char *kWriteFilters = R"(
import plistlib, sys
folder = sys.argv[1]
def write(name, bundles, fmt=plistlib.FMT_XML):
    with open(folder + "/" + name + ".plist", "wb") as f:
        plistlib.dump({"Filter": {"Bundles": bundles}}, f, fmt=fmt)
write("Admitted", ["com.apple.backboardd", "com.apple.springboard"])
write("AdmittedBinary", ["com.apple.springboard"], plistlib.FMT_BINARY)
write("Elsewhere", ["com.apple.mobilesafari"])
write("NotAnArray", "com.apple.springboard")
write("NoLibrary", ["com.apple.springboard"])
open(folder + "/Broken.plist", "w").write("{ Filter = ")
)";

TEST(InjectionLoader, LoadsExactlyTheAdmittedLibraries) {
  bm::test::TempDir root;
  bm::platform::setDeviceRoot(root.path());
  const fs::path folder = bm::platform::devicePath(kDynamicLibrariesPath);
  fs::create_directories(folder);
  ASSERT_EQ(bm::test::runPython(kWriteFilters, {folder}), 0);
  // Unfiltered gets a library without a filter, and NoLibrary stays a filter without a library.
  for (const char *library :
       {"Admitted", "AdmittedBinary", "Elsewhere", "NotAnArray", "Broken", "Unfiltered"})
    fs::copy_file(BM_INJECTION_FIXTURE, folder / (std::string(library) + ".dylib"));

  // These calls come first because constructorsRun must still be empty after them.
  EXPECT_TRUE(bm::platform::loadInjectedLibraries("").empty());
  EXPECT_TRUE(bm::platform::loadInjectedLibraries("com.example.radio").empty());
  EXPECT_TRUE(constructorsRun.empty());

  bm::test::StderrCapture log;
  std::vector<std::string> loaded = bm::platform::loadInjectedLibraries("com.apple.springboard");
  std::string logText = log.text();

  const std::string prefix = std::string(kDynamicLibrariesPath) + "/";
  EXPECT_EQ(loaded,
            (std::vector<std::string>{prefix + "Admitted.dylib", prefix + "AdmittedBinary.dylib"}));
  // The loader answers paths as the device sees them, while the constructors report the real ones
  // under the temporary root.
  EXPECT_EQ(constructorsRun,
            (std::vector<std::string>{folder / "Admitted.dylib", folder / "AdmittedBinary.dylib"}));
  EXPECT_NE(logText.find("skipping " + prefix + "Broken.plist"), std::string::npos) << logText;
  EXPECT_NE(logText.find("dlopen(" + prefix + "NoLibrary.dylib)"), std::string::npos) << logText;
}

} // namespace
