// An injected library that tells the test program, from its constructor, where it was loaded from.
#include <dlfcn.h>

namespace {
__attribute__((constructor)) void reportLoad() {
  Dl_info info{};
  dladdr(reinterpret_cast<void *>(&reportLoad), &info);
  using Report = void (*)(const char *);
  if (auto report = reinterpret_cast<Report>(dlsym(RTLD_DEFAULT, "bm_test_library_loaded")))
    report(info.dli_fname);
}
} // namespace
