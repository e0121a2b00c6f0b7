#include "guard.h"

#include "objc/bridge.h"

namespace bm::tweak {

void logCaughtException(const char *where) {
  NSLog(objc::nsstring("Brightmantle: %s ended with an exception"), where);
}

} // namespace bm::tweak

#ifndef NDEBUG
#include "main_thread.h"

#include <cstdio>
#include <cstdlib>

namespace bm::tweak {

void checkMainThread(const char *what) {
  using namespace objc::literals;
  if (!objc::send<BOOL>("NSThread"_cls, "isMainThread"_sel)) {
    std::fprintf(stderr, "Brightmantle: %s touched off the main thread\n", what);
    std::abort();
  }
}

} // namespace bm::tweak
#endif
