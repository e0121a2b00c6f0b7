/*
 * Makes and reads CFData as NSData objects. The create calls hand the caller the +1 from alloc, to
 * be given back with CFRelease, and take no notice of their first allocator.
 */
#include <CoreFoundation/CoreFoundation.h>

#include "objc/bridge.h"

using namespace bm::objc;

extern "C" {

CFDataRef CFDataCreate(CFAllocatorRef, const uint8_t *bytes, CFIndex length) {
  // The length turns unsigned below, where -1 would become a huge count. Null bytes pass only with
  // length 0.
  if (length < 0 || (length > 0 && !bytes))
    return nullptr;
  id data = send<id>(objc_getClass("NSData"), selector<"alloc">());
  data = send<id>(data, selector<"initWithBytes:length:">(), static_cast<const void *>(bytes),
                  static_cast<NSUInteger>(length));
  return reinterpret_cast<CFDataRef>(data);
}

CFDataRef CFDataCreateWithBytesNoCopy(CFAllocatorRef, const uint8_t *bytes, CFIndex length,
                                      CFAllocatorRef bytesDeallocator) {
  if (length < 0 || (length > 0 && !bytes))
    return nullptr;
  // kCFAllocatorNull leaves the bytes with the caller; another value, null included, has the
  // NSData free them.
  const BOOL freeWhenDone = bytesDeallocator == kCFAllocatorNull ? NO : YES;
  id data = send<id>(objc_getClass("NSData"), selector<"alloc">());
  data = send<id>(data, selector<"initWithBytesNoCopy:length:freeWhenDone:">(),
                  const_cast<void *>(static_cast<const void *>(bytes)),
                  static_cast<NSUInteger>(length), freeWhenDone);
  return reinterpret_cast<CFDataRef>(data);
}

const uint8_t *CFDataGetBytePtr(CFDataRef data) {
  return static_cast<const uint8_t *>(send<const void *>(data, selector<"bytes">()));
}

CFIndex CFDataGetLength(CFDataRef data) {
  return static_cast<CFIndex>(send<NSUInteger>(data, selector<"length">()));
}

} // extern "C"
