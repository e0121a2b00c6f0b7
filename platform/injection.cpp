/*
 * Loads into the calling process those injected libraries whose filter names its bundle
 * identifier. The .plist names in the device's libraries folder are collected and sorted, each
 * filter is read and put to admits, and the .dylib with the same stem is opened for those that
 * pass. A filter of the wrong kind or a library that fails to open is logged and skipped, so one
 * bad entry does not hold back the rest. The libraries that opened are answered by device path, in
 * load order, and their cost goes on the timeline when measuring is on.
 */
#include "bm/injection.h"

#include "bm/device_folder.h"
#include "bm/foundation.h"
#include "bm/timeline.h"
#include "objc/bridge.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

using namespace bm::objc;

namespace bm::platform {
namespace {

void log(const std::string &text) { NSLog(nsstring("%s"), text.c_str()); }

// Whether the filter dictionary's Filter > Bundles array holds the identifier.
bool admits(id filter, id identifier) {
  Class dictionary = objc_getClass("NSDictionary");
  id conditions = send<id>(filter, selector<"objectForKey:">(), nsstring("Filter"));
  if (!isKindOf(conditions, dictionary))
    return false;
  id bundles = send<id>(conditions, selector<"objectForKey:">(), nsstring("Bundles"));
  return isKindOf(bundles, objc_getClass("NSArray")) &&
         send<BOOL>(bundles, selector<"containsObject:">(), identifier);
}

// The process's resident memory in KiB (VmRSS).
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The label is six characters long, and atol skips the blanks after it and stops at the unit:
  // "VmRSS:   5120 kB" answers 5120.
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:"))
      return std::atol(line.c_str() + 6);
  return 0;
}

} // namespace

std::vector<std::string> loadInjectedLibraries(std::string_view bundleIdentifier) {
  AutoreleasePool pool;
  std::vector<std::string> loaded;
  if (bundleIdentifier.empty())
    return loaded;

  namespace fs = std::filesystem;
  std::vector<std::string> filters;
  std::error_code error;
  // With an error code in place of exceptions, a folder that cannot be opened yields no filters
  // and so no libraries.
  for (fs::directory_iterator it(devicePath(kDynamicLibrariesPath), error), end;
       !error && it != end; it.increment(error))
    if (it->path().extension() == ".plist")
      filters.push_back(it->path().filename());
  // Directory order is unspecified; sorting by file name makes the load order repeatable, which
  // matters because initializers run as the libraries load.
  std::sort(filters.begin(), filters.end());

  id identifier = nsstring(bundleIdentifier);
  // Benchmarks ask for each load's time and resident memory on the timeline.
  const bool measured = std::getenv(kInjectionReportVariable) != nullptr;
  const std::string folder = std::string(kDynamicLibrariesPath) + "/";
  for (const std::string &name : filters) {
    const std::string stem = name.substr(0, name.size() - fs::path(".plist").native().size());
    id filter = readPropertyList(devicePath(folder + name));
    if (!isKindOf(filter, objc_getClass("NSDictionary"))) {
      log("MS:Error: skipping " + folder + name + ": not a filter property list");
      continue;
    }
    if (!admits(filter, identifier))
      continue;
    const std::string library = folder + stem + ".dylib";
    log("MS:Notice: Loading: " + library);
    // Read before the clock starts, so that going through /proc does not count towards the load's
    // time.
    const long residentBefore = measured ? residentKiB() : 0;
    const auto start = std::chrono::steady_clock::now();
    // The library's initializer runs inside dlopen.
    if (!dlopen(devicePath(library).c_str(), RTLD_LAZY | RTLD_GLOBAL)) {
      const char *why = dlerror();
      log("MS:Error: dlopen(" + library + "): " + (why ? why : "unknown error"));
      continue;
    }
    if (measured) {
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
      const long residentAfter = residentKiB();
      reportEvent("injection.load", {{"library", library},
                                     {"micros", std::to_string(micros)},
                                     {"resident", std::to_string(residentBefore)},
                                     {"added", std::to_string(residentAfter - residentBefore)}});
    }
    loaded.push_back(library);
  }
  return loaded;
}

} // namespace bm::platform
