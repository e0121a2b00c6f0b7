#include "banner_request.h"

#include "archive_check.h"
#include "notifications.h"
#include "objc/bridge.h"

#include <utility>
#include <vector>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

// The largest payload that a banner request can be. A request holds a browser's bundle identifier
// and one URL, so its archive is the URL's text and well under a kilobyte of structure. A browser
// opens any URL copied to the general pasteboard, which holds texts of up to 32 MiB; an archive
// keeps a text in two bytes a character when it is not ASCII. Anything longer is dropped before
// a parser sees it.
constexpr uint32_t kLongestPasteboardText = 32 * 1024 * 1024;
constexpr uint32_t kMaxBannerRequest = 2 * kLongestPasteboardText + 64 * 1024;

// The classes a banner request may be made of: the property-list values (and sets of them), in
// the forms the archiver names, so that a sender may add keys of its own. Anything else in an
// archive is refused before a single object is made of it.
bool isAllowedArchivedClass(id name) {
  for (const char *allowed : {"NSDictionary", "NSMutableDictionary", "NSArray", "NSMutableArray",
                              "NSSet", "NSMutableSet", "NSString", "NSMutableString", "NSNumber",
                              "NSData", "NSMutableData", "NSDate", "NSURL", "NSObject"})
    if (send<BOOL>(name, "isEqualToString:"_sel, nsstring(allowed)))
      return true;
  return false;
}

// Whether a keyed archive names only allowed classes. Every object of an archive refers to a
// class description in "$objects", which names the class and its superclasses.
bool namesOnlyAllowedClasses(id archive) {
  Class dictionary = "NSDictionary"_cls;
  Class array = "NSArray"_cls;
  Class string = "NSString"_cls;
  if (!isKindOf(archive, dictionary))
    return false;
  id objects = send<id>(archive, "objectForKey:"_sel, nsstring("$objects"));
  if (!isKindOf(objects, array))
    return false;
  const NSUInteger count = send<NSUInteger>(objects, "count"_sel);
  for (NSUInteger i = 0; i < count; ++i) {
    id object = send<id>(objects, "objectAtIndex:"_sel, i);
    if (!isKindOf(object, dictionary))
      continue;
    id name = send<id>(object, "objectForKey:"_sel, nsstring("$classname"));
    if (name && (!isKindOf(name, string) || !isAllowedArchivedClass(name)))
      return false;
    id lineage = send<id>(object, "objectForKey:"_sel, nsstring("$classes"));
    if (!lineage)
      continue;
    if (!isKindOf(lineage, array))
      return false;
    const NSUInteger depth = send<NSUInteger>(lineage, "count"_sel);
    for (NSUInteger j = 0; j < depth; ++j) {
      id ancestor = send<id>(lineage, "objectAtIndex:"_sel, j);
      if (!isKindOf(ancestor, string) || !isAllowedArchivedClass(ancestor))
        return false;
    }
  }
  return true;
}

// Whether the parsed archive's object graph nests at most kMaxArchiveDepth deep and takes at
// most kMaxArchiveObjects steps to walk, counting through its containers and through its
// references into "$objects", as the unarchiver follows them. In the XML form a reference is a
// dictionary {"CF$UID": N}. A cycle of references, or a graph whose objects share others many
// times over, runs into one bound or the other. Without recursion.
bool isBoundedArchiveGraph(id archive) {
  Class dictionary = "NSDictionary"_cls;
  Class array = "NSArray"_cls;
  Class number = "NSNumber"_cls;
  id objects = send<id>(archive, "objectForKey:"_sel, nsstring("$objects"));
  if (!isKindOf(objects, array))
    return false;
  const NSUInteger count = send<NSUInteger>(objects, "count"_sel);
  id uidKey = nsstring("CF$UID");
  std::vector<std::pair<id, unsigned>> pending{{archive, 1}};
  uint64_t steps = 0;
  while (!pending.empty()) {
    const auto [object, depth] = pending.back();
    pending.pop_back();
    if (depth > kMaxArchiveDepth || ++steps > kMaxArchiveObjects)
      return false;
    id items = nil;
    if (isKindOf(object, dictionary)) {
      id uid = send<NSUInteger>(object, "count"_sel) == 1
                   ? send<id>(object, "objectForKey:"_sel, uidKey)
                   : nil;
      if (uid) {
        if (!isKindOf(uid, number))
          return false;
        const long long index = send<long long>(uid, "longLongValue"_sel);
        if (index < 0 || NSUInteger(index) >= count)
          return false;
        pending.push_back({send<id>(objects, "objectAtIndex:"_sel, NSUInteger(index)), depth + 1});
        continue;
      }
      items = send<id>(object, "allValues"_sel);
    } else if (isKindOf(object, array)) {
      items = object;
    }
    const NSUInteger size = items ? send<NSUInteger>(items, "count"_sel) : 0;
    for (NSUInteger i = 0; i < size; ++i)
      pending.push_back({send<id>(items, "objectAtIndex:"_sel, i), depth + 1});
  }
  return true;
}

} // namespace

extern "C" {

id unarchiveBannerRequest(CFDataRef data) {
  const CFIndex length = CFDataGetLength(data);
  if (length == 0 || length > CFIndex(kMaxBannerRequest))
    return nil;
  // The platform's unarchiver reads an archive in the binary form its archiver writes and in the
  // XML form; each is measured before it is parsed.
  const uint8_t *bytes = CFDataGetBytePtr(data);
  const bool binary = isBoundedBinaryArchive(bytes, size_t(length), kMaxArchiveDepth);
  if (!binary && !isBoundedXMLArchive(bytes, size_t(length), kMaxArchiveDepth))
    return nil;
  id payload = toID(data);
  try {
    id archive = send<id>("NSPropertyListSerialization"_cls,
                          "propertyListWithData:options:format:error:"_sel, payload, NSUInteger(0),
                          nullptr, nullptr);
    if (!namesOnlyAllowedClasses(archive) || (!binary && !isBoundedArchiveGraph(archive)))
      return nil;
    id request = send<id>("NSKeyedUnarchiver"_cls, "unarchiveObjectWithData:"_sel, payload);
    return isBannerRequest(request) ? request : nil;
  } catch (...) {
    return nil;
  }
}

} // extern "C"
