// NSString from and to UTF-8.
#pragma once

#include "objc/send.h"

#include <string>
#include <string_view>

namespace bm::objc {

// An autoreleased NSString holding the UTF-8 text; nil when the bytes are not UTF-8.
id nsstring(std::string_view utf8);
// The UTF-8 text of an NSString; empty for nil.
std::string utf8(id string);

} // namespace bm::objc
