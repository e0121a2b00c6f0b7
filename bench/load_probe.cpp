// LoadProbe.dylib: injected beside the library into the hosts of a load_settings device, it
// reports every read of the library's preferences file as the reader got it: "load.read" with
// keys= (how many; "nil" when nothing could be read) and sleep= (PreventSleepTime's value).
// Loaded, it reports "load.probe".
#include "bm/system_names.h"
#include "bm/timeline.h"
#include "objc/bridge.h"

#include <string>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

IMP platformRead;

id reportingRead(id self, SEL _cmd, id path) {
  id dictionary = callIMP<id>(platformRead, self, _cmd, path);
  const std::string file = path ? utf8(path) : "";
  if (file.ends_with(bm::kPreferencesPath)) {
    id sleep =
        dictionary ? send<id>(dictionary, "objectForKey:"_sel, nsstring("PreventSleepTime")) : nil;
    const std::string keys =
        dictionary ? std::to_string(send<NSUInteger>(dictionary, "count"_sel)) : "nil";
    const std::string value = sleep ? utf8(send<id>(sleep, "description"_sel)) : "none";
    bm::platform::reportEvent("load.read", {{"keys", keys}, {"sleep", value}});
  }
  return dictionary;
}

__attribute__((constructor)) void installProbe() {
  AutoreleasePool pool;
  Method read = class_getClassMethod("NSDictionary"_cls, "dictionaryWithContentsOfFile:"_sel);
  if (!read)
    return;
  platformRead = method_setImplementation(read, reinterpret_cast<IMP>(reportingRead));
  bm::platform::reportEvent("load.probe");
}

} // namespace
