#include "bm/foundation.h"

#include "bm/binary_plist.h"
#include "objc/bridge.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

using namespace bm::objc;

namespace bm::platform {
namespace {

// The platform's NSDictionary file reading, over readPropertyList.
id initWithContentsOfFile(id self, SEL, id path) {
  id plist = readPropertyList(utf8(path));
  if (!isKindOf(plist, objc_getClass("NSDictionary"))) {
    send(self, selector<"release">());
    return nullptr;
  }
  return send<id>(self, selector<"initWithDictionary:">(), plist);
}

id dictionaryWithContentsOfFile(id cls, SEL, id path) {
  id dictionary = send<id>(cls, selector<"alloc">());
  dictionary = send<id>(dictionary, selector<"initWithContentsOfFile:">(), path);
  return send<id>(dictionary, selector<"autorelease">());
}

IMP foundationAbsoluteString;

// The platform's absoluteString of a URL made from a whole string is that string as given;
// GNUstep's rewrites an upper-case scheme ("HTTP://a" becomes "Http://a").
id absoluteString(id self, SEL sel) {
  if (!send<id>(self, selector<"baseURL">()))
    return send<id>(self, selector<"relativeString">());
  return callIMP<id>(foundationAbsoluteString, self, sel);
}

} // namespace

id numberFromText(const std::string &text) {
  char *end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  if (text.empty() || *end || !std::isfinite(number))
    return nil;
  if (number == std::trunc(number) && std::fabs(number) < 9e18)
    return send<id>(objc_getClass("NSNumber"), selector<"numberWithLongLong:">(),
                    static_cast<long long>(number));
  return send<id>(objc_getClass("NSNumber"), selector<"numberWithDouble:">(), number);
}

id readPropertyList(const std::string &path) {
  if (path.empty())
    return nullptr;
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return nullptr;
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (bytes.empty() || file.bad())
    return nullptr;
  // A first byte of 0 or 1 makes GNUstep read its own serialized form, which the platform does
  // not know and whose lengths it trusts.
  if (bytes[0] == 0 || bytes[0] == 1)
    return nullptr;
  // The platform's parser refuses a broken binary list; GNUstep's would read past it.
  constexpr unsigned kMaxDepth = 256;
  constexpr uint64_t kMaxObjects = 1 << 20;
  if (bytes.compare(0, 6, "bplist") == 0 &&
      !isBoundedBinaryPropertyList(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(),
                                   kMaxDepth, kMaxObjects))
    return nullptr;
  id data = send<id>(objc_getClass("NSData"), selector<"dataWithBytes:length:">(),
                     static_cast<const void *>(bytes.data()), NSUInteger{bytes.size()});
  try {
    return send<id>(objc_getClass("NSPropertyListSerialization"),
                    selector<"propertyListWithData:options:format:error:">(), data, NSUInteger{0},
                    static_cast<void *>(nullptr), static_cast<void *>(nullptr));
  } catch (...) {
    return nullptr;
  }
}

void installFoundationBehaviour() {
  static std::once_flag once;
  std::call_once(once, [] {
    Class dictionary = objc_getClass("NSDictionary");
    method_setImplementation(
        class_getInstanceMethod(dictionary, selector<"initWithContentsOfFile:">()),
        reinterpret_cast<IMP>(initWithContentsOfFile));
    method_setImplementation(
        class_getClassMethod(dictionary, selector<"dictionaryWithContentsOfFile:">()),
        reinterpret_cast<IMP>(dictionaryWithContentsOfFile));
    foundationAbsoluteString = method_setImplementation(
        class_getInstanceMethod(objc_getClass("NSURL"), selector<"absoluteString">()),
        reinterpret_cast<IMP>(absoluteString));
  });
}

} // namespace bm::platform
