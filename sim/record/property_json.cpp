/*
 * Converts a property-list object to JSON by testing its class and recursing into containers, so
 * nested values follow the same rules at every depth.
 */
#include "property_json.h"

#include "bm/foundation.h"
#include "objc/bridge.h"

#include <string>

using namespace bm::objc;
using namespace bm::objc::literals;
using json = nlohmann::json;

namespace bm::sim {

json toJson(id value) {
  if (isKindOf(value, "NSDictionary"_cls)) {
    json object = json::object();
    id keys = send<id>(value, "allKeys"_sel);
    const NSUInteger count = send<NSUInteger>(keys, "count"_sel);
    for (NSUInteger i = 0; i < count; ++i) {
      id key = send<id>(keys, "objectAtIndex:"_sel, i);
      if (isKindOf(key, "NSString"_cls))
        object[utf8(key)] = toJson(send<id>(value, "objectForKey:"_sel, key));
    }
    return object;
  }
  if (isKindOf(value, "NSArray"_cls)) {
    json array = json::array();
    const NSUInteger count = send<NSUInteger>(value, "count"_sel);
    for (NSUInteger i = 0; i < count; ++i)
      array.push_back(toJson(send<id>(value, "objectAtIndex:"_sel, i)));
    return array;
  }
  if (isKindOf(value, "NSString"_cls))
    return utf8(value);
  if (isKindOf(value, "NSNumber"_cls)) {
    // The number's C type decides what it becomes: a one-byte type gives true or false, so a
    // number stored as char 5 reads as true.
    const char *type = send<const char *>(value, "objCType"_sel);
    const std::string kind = type ? type : "";
    // Comparing with NO yields a C++ bool; a BOOL that is a signed char would become a JSON
    // number.
    if (kind == "c" || kind == "B" || kind == "C")
      return send<BOOL>(value, "boolValue"_sel) != NO;
    if (kind == "f" || kind == "d")
      return send<double>(value, "doubleValue"_sel);
    return send<long long>(value, "longLongValue"_sel);
  }
  return nullptr;
}

} // namespace bm::sim
