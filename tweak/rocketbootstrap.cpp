#include "rocketbootstrap.h"

#include "bm/device_folder.h"

#include <dlfcn.h>
#include <mutex>
#include <string>

void *rocketBootstrapFunction(const char *name) {
  // Opened once; the handle is never closed, as the library's functions stay in use.
  static void *library = nullptr;
  static std::once_flag opened;
  std::call_once(opened, [] {
    const std::string path = bm::platform::devicePath("/usr/lib/librocketbootstrap.dylib");
    library = dlopen(path.c_str(), RTLD_LAZY);
  });
  return library ? dlsym(library, name) : nullptr;
}
