// NSString from and to UTF-8, and Foundation's log.
#pragma once

#include "objc/send.h"

#include <string>
#include <string_view>

// Foundation's log function: a format NSString and its arguments, to standard error.
extern "C" void NSLog(id format, ...);

namespace bm::objc {

// An autoreleased NSString holding the UTF-8 text; nil when the bytes are not UTF-8.
id nsstring(std::string_view utf8);
// The UTF-8 text of an NSString; empty for nil.
std::string utf8(id string);

// The NSString of a text known at compile time, made at first use and kept for the life of the
// process, like the platform's constant strings: for texts used on every call of a hot path.
template <Name N> id constantString() {
  static const id string =
      send<id>(send<id>(objc_getClass("NSString"), selector<"alloc">()),
               selector<"initWithBytes:length:encoding:">(), static_cast<const void *>(N.chars),
               NSUInteger{sizeof N.chars - 1}, NSUInteger{4} /* NSUTF8StringEncoding */);
  return string;
}

} // namespace bm::objc
