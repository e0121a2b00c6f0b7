#include "bm/foundation.h"

#include "objc/bridge.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

using namespace bm::objc;

namespace bm::platform {
namespace {

// The platform's NSDictionary file reading, over readPropertyList.
id initWithContentsOfFile(id self, SEL, id path) {
  id plist = readPropertyList(utf8(path));
  if (!isKindOf(plist, objc_getClass("NSDictionary"))) {
    // A failed initializer must give up the object that alloc made, as the caller gets only nil
    // back.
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

// The replaced method, saved at installation; absoluteString() still uses it for URLs that have a
// base.
IMP foundationAbsoluteString;

// The platform's absoluteString of a URL made from a whole string is that string as given;
// GNUstep's rewrites an upper-case scheme ("HTTP://a" becomes "Http://a").
id absoluteString(id self, SEL sel) {
  if (!send<id>(self, selector<"baseURL">()))
    return send<id>(self, selector<"relativeString">());
  return callIMP<id>(foundationAbsoluteString, self, sel);
}

// Replaces the class's method, and in every subclass that inherits it: the runtime keeps the
// method a subclass already answered, so each is given the replacement itself.
void replaceInheritedMethod(Class cls, SEL sel, IMP replacement, IMP *previous) {
  Method method = class_getInstanceMethod(cls, sel);
  *previous = method_setImplementation(method, replacement);
  const int count = objc_getClassList(nullptr, 0);
  std::vector<Class> classes(static_cast<size_t>(std::max(count, 0)));
  objc_getClassList(classes.data(), count);
  for (Class candidate : classes)
    for (Class above = class_getSuperclass(candidate); above; above = class_getSuperclass(above))
      if (above == cls) {
        if (class_getMethodImplementation(candidate, sel) == *previous)
          class_addMethod(candidate, sel, replacement, method_getTypeEncoding(method));
        break;
      }
}

IMP foundationStringByAppendingString;

// The platform's stringByAppendingString: raises NSInvalidArgumentException for a nil string;
// GNUstep's appends nothing. (NSString alone implements it in GNUstep: its subclasses inherit it.)
id stringByAppendingString(id self, SEL sel, id other) {
  if (!other)
    send(objc_getClass("NSException"), selector<"raise:format:">(),
         nsstring("NSInvalidArgumentException"),
         nsstring("*** -[NSString stringByAppendingString:]: nil argument"));
  return callIMP<id>(foundationStringByAppendingString, self, sel, other);
}

} // namespace

id numberFromText(const std::string &text) {
  char *end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  // The whole text must be a finite number: "12a" leaves "a" unread, and "nan" or "1e999" is not
  // finite.
  if (text.empty() || *end || !std::isfinite(number))
    return nil;
  // The bound keeps the cast within long long, whose largest value is about 9.22e18. So "3.0"
  // becomes the integer 3, while "2.5" and "1e19" stay doubles.
  if (number == std::trunc(number) && std::fabs(number) < 9e18)
    return send<id>(objc_getClass("NSNumber"), selector<"numberWithLongLong:">(),
                    static_cast<long long>(number));
  return send<id>(objc_getClass("NSNumber"), selector<"numberWithDouble:">(), number);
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
    replaceInheritedMethod(objc_getClass("NSString"), selector<"stringByAppendingString:">(),
                           reinterpret_cast<IMP>(stringByAppendingString),
                           &foundationStringByAppendingString);
  });
}

} // namespace bm::platform
