#include <CoreFoundation/CoreFoundation.h>

#include "objc/bridge.h"

using namespace bm::objc;

struct __CFAllocator {
  int kind;
};

namespace {
const __CFAllocator nullAllocator{1};
} // namespace

extern "C" {

double kCFCoreFoundationVersionNumber = 0;
const CFAllocatorRef kCFAllocatorNull = &nullAllocator;

CFTypeRef CFRetain(CFTypeRef cf) {
  send<id>(cf, selector<"retain">());
  return cf;
}

void CFRelease(CFTypeRef cf) { send(cf, selector<"release">()); }

CFIndex CFGetRetainCount(CFTypeRef cf) {
  return static_cast<CFIndex>(send<NSUInteger>(cf, selector<"retainCount">()));
}

Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2) {
  return cf1 == cf2 || send<BOOL>(cf1, selector<"isEqual:">(), toID(cf2));
}

CFHashCode CFHash(CFTypeRef cf) { return send<NSUInteger>(cf, selector<"hash">()); }

CFRunLoopRef CFRunLoopGetCurrent(void) {
  return reinterpret_cast<CFRunLoopRef>(
      send<id>(objc_getClass("NSRunLoop"), selector<"currentRunLoop">()));
}

CFRunLoopRef CFRunLoopGetMain(void) {
  return reinterpret_cast<CFRunLoopRef>(
      send<id>(objc_getClass("NSRunLoop"), selector<"mainRunLoop">()));
}

} // extern "C"
