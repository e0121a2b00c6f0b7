/*
 * Answers basic CoreFoundation calls with Objective-C messages. A CF reference is used as the
 * object's own address, so counting, equality and hashing go straight to the object, and a null
 * reference gets the nil answer of send.
 */
#include <CoreFoundation/CoreFoundation.h>

#include "objc/bridge.h"

#include <map>
#include <mutex>
#include <string>

using namespace bm::objc;
using namespace bm::objc::literals;

struct __CFAllocator {
  int kind;
};

namespace {
const __CFAllocator nullAllocator{1};
} // namespace

extern "C" {

double kCFCoreFoundationVersionNumber = 0;
// Recognized by its address: CFDataCreateWithBytesNoCopy compares against this pointer.
const CFAllocatorRef kCFAllocatorNull = &nullAllocator;

CFStringRef __CFStringMakeConstantString(const char *cStr) {
  // Keyed by text, so that the same literal from several libraries is one string.
  static std::mutex lock;
  // Never deleted, so the strings outlast static destruction. std::less<> lets find compare the C
  // string without building a std::string.
  static auto *made = new std::map<std::string, id, std::less<>>();
  std::lock_guard guard(lock);
  auto found = made->find(cStr);
  if (found == made->end())
    found = made->emplace(cStr, send<id>(send<id>("NSString"_cls, "alloc"_sel),
                                         "initWithUTF8String:"_sel, cStr))
                .first;
  return reinterpret_cast<CFStringRef>(found->second);
}

CFTypeRef CFRetain(CFTypeRef cf) {
  send<id>(cf, selector<"retain">());
  return cf;
}

void CFRelease(CFTypeRef cf) { send(cf, selector<"release">()); }

CFIndex CFGetRetainCount(CFTypeRef cf) {
  return static_cast<CFIndex>(send<NSUInteger>(cf, selector<"retainCount">()));
}

Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2) {
  // The pointer test makes two nulls equal; a null cf1 beside an object answers false.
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
