#include "bm/injection.h"

#include "bm/device_folder.h"
#include "bm/foundation.h"
#include "objc/bridge.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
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

} // namespace

std::vector<std::string> loadInjectedLibraries(std::string_view bundleIdentifier) {
  AutoreleasePool pool;
  std::vector<std::string> loaded;
  if (bundleIdentifier.empty())
    return loaded;

  namespace fs = std::filesystem;
  std::vector<std::string> filters;
  std::error_code error;
  for (fs::directory_iterator it(devicePath(kDynamicLibrariesPath), error), end;
       !error && it != end; it.increment(error))
    if (it->path().extension() == ".plist")
      filters.push_back(it->path().filename());
  std::sort(filters.begin(), filters.end());

  id identifier = nsstring(bundleIdentifier);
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
    if (!dlopen(devicePath(library).c_str(), RTLD_LAZY | RTLD_GLOBAL)) {
      const char *why = dlerror();
      log("MS:Error: dlopen(" + library + "): " + (why ? why : "unknown error"));
      continue;
    }
    loaded.push_back(library);
  }
  return loaded;
}

} // namespace bm::platform
