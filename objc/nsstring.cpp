/*
 * Converts UTF-8 to NSString and back; a nil string passes through each later message as nil.
 */
#include "objc/nsstring.h"

namespace bm::objc {

namespace {
constexpr NSUInteger kNSUTF8StringEncoding = 4;
}

id nsstring(std::string_view text) {
  id string = send<id>(objc_getClass("NSString"), selector<"alloc">());
  // The length travels with the bytes, so the view needs no closing NUL.
  string = send<id>(string, selector<"initWithBytes:length:encoding:">(),
                    static_cast<const void *>(text.data()), NSUInteger{text.size()},
                    kNSUTF8StringEncoding);
  return send<id>(string, selector<"autorelease">());
}

std::string utf8(id string) {
  const char *text = send<const char *>(string, selector<"UTF8String">());
  // The copy stops at the first NUL.
  return text ? std::string(text) : std::string();
}

} // namespace bm::objc
