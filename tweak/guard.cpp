/*
 * Logs where a caught exception ended, without describing the exception itself.
 */
#include "guard.h"

#include "objc/bridge.h"

namespace bm::tweak {

void logCaughtException(const char *where) {
  NSLog(objc::nsstring("Brightmantle: %s ended with an exception"), where);
}

} // namespace bm::tweak
