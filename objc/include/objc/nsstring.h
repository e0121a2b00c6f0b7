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

} // namespace bm::objc
