// BrightmantleSettings: the settings panes. The root pane shows the background options and opens
// the two detail panes; dragging its list more than 65 points past its end in four separate drags
// reveals a hidden group of rows.
#include "objc/bridge.h"

#include <Preferences/Preferences.h>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

// Fields of the root pane.
IvarSlot<long long> thresholdOveredCount;
IvarSlot<BOOL> isAddedSecretSpecifiers;
ObjectIvar secretSpecifiers;

// Set while the current drag has been counted; shared by every root pane.
bool isThresholdOvered;

constexpr double kOverscrollThreshold = 65;

// The list controller's own storage of a pane's rows.
id &specifiersStorage(id pane) {
  static const std::ptrdiff_t offset =
      ivar_getOffset(class_getInstanceVariable(objc_getClass("PSListController"), "_specifiers"));
  return *reinterpret_cast<id *>(reinterpret_cast<char *>(pane) + offset);
}

id load(id pane, const char *name) {
  return send<id>(pane, "loadSpecifiersFromPlistName:target:"_sel, nsstring(name), pane);
}

// Drops the rows whose PreferenceLoader filter the running system does not pass. Takes the
// caller's reference to list and gives one back, to list itself when every row passes.
id filterSpecifiers(id list) {
  id rejected = send<id>("NSMutableArray"_cls, "array"_sel);
  Class specifierClass = objc_getClass("PSSpecifier");
  const NSUInteger count = send<NSUInteger>(list, "count"_sel);
  for (NSUInteger i = 0; i < count; ++i) {
    id specifier = send<id>(list, "objectAtIndex:"_sel, i);
    id filter = send<id>(specifier, "propertyForKey:"_sel, PLFilterKey);
    if (!send<BOOL>(specifierClass, "environmentPassesPreferenceLoaderFilter:"_sel, filter))
      send(rejected, "addObject:"_sel, specifier);
  }
  if (send<NSUInteger>(rejected, "count"_sel) == 0)
    return list;
  id copy = send<id>(list, "mutableCopy"_sel);
  send(list, "release"_sel);
  send(copy, "removeObjectsInArray:"_sel, rejected);
  return copy;
}

template <const char *File> id detailSpecifiers(id self, SEL) {
  id &specifiers = specifiersStorage(self);
  if (!specifiers) {
    AutoreleasePool pool;
    specifiers = filterSpecifiers(send<id>(load(self, File), "retain"_sel));
  }
  return specifiers;
}
constexpr char kURLCopyFeature[] = "URLCopyFeature";
constexpr char kOthers[] = "Others";

id rootSpecifiers(id self, SEL) {
  id &specifiers = specifiersStorage(self);
  if (specifiers)
    return specifiers;
  AutoreleasePool pool;
  secretSpecifiers.retain(self, load(self, "Egg"));
  id secret = secretSpecifiers.of(self);
  specifiers = filterSpecifiers(send<id>(load(self, "Brightmantle"), "retain"_sel));
  if (isAddedSecretSpecifiers.of(self))
    send(specifiers, "addObjectsFromArray:"_sel, secret);
  return specifiers;
}

void rootViewDidLoad(id self, SEL _cmd) {
  isAddedSecretSpecifiers.of(self) = NO;
  thresholdOveredCount.of(self) = 0;
  send(send<id>(self, "table"_sel), "addObserver:forKeyPath:options:context:"_sel, self,
       nsstring("contentOffset"), NSUInteger(1), nullptr);
  sendSuper(self, objc_getClass("BrightmantlePreferenceController"), _cmd);
}

// Every scroll change of the list, whatever it says.
void observeValue(id self, SEL, id, id, id, void *) {
  id table = send<id>(self, "table"_sel);
  const bool dragging = send<BOOL>(table, "isDragging"_sel);
  if (!dragging) {
    isThresholdOvered = false;
  } else if (!isThresholdOvered) {
    const double limit = send<CGSize>(table, "contentSize"_sel).height -
                         send<CGRect>(table, "frame"_sel).size.height + kOverscrollThreshold;
    if (send<CGPoint>(table, "contentOffset"_sel).y > limit) {
      isThresholdOvered = true;
      thresholdOveredCount.of(self) += 1;
    }
  }
  if (thresholdOveredCount.of(self) >= 4 && !isAddedSecretSpecifiers.of(self)) {
    isAddedSecretSpecifiers.of(self) = YES;
    id secret = secretSpecifiers.of(self);
    const NSUInteger count = send<NSUInteger>(secret, "count"_sel);
    for (NSUInteger i = 0; i < count; ++i)
      send(self, "addSpecifier:"_sel, send<id>(secret, "objectAtIndex:"_sel, i));
  }
}

void rootDealloc(id self, SEL _cmd) {
  isAddedSecretSpecifiers.of(self) = NO;
  thresholdOveredCount.of(self) = 0;
  try {
    // Only a pane whose view loaded observes its list.
    send(send<id>(self, "table"_sel), "removeObserver:forKeyPath:"_sel, self,
         nsstring("contentOffset"));
  } catch (...) {
  }
  secretSpecifiers.clear(self);
  sendSuper(self, objc_getClass("BrightmantlePreferenceController"), _cmd);
}

__attribute__((constructor)) void registerPanes() {
  AutoreleasePool pool;
  Class list = objc_getClass("PSListController");
  ClassBuilder("BrightmantlePreferenceController", list)
      .ivar("thresholdOveredCount", thresholdOveredCount, "q")
      .ivar("isAddedSecretSpecifiers", isAddedSecretSpecifiers, "C")
      .ivar("secretSpecifiers", secretSpecifiers)
      .method("specifiers", "@@:", rootSpecifiers)
      .method("dealloc", "v@:", rootDealloc)
      .method("observeValueForKeyPath:ofObject:change:context:", "v@:@@@^v", observeValue)
      .method("viewDidLoad", "v@:", rootViewDidLoad)
      .registerClass();
  ClassBuilder("URLCopyFeatureDetailPreferenceViewController", list)
      .method("specifiers", "@@:", detailSpecifiers<kURLCopyFeature>)
      .registerClass();
  ClassBuilder("OthersDetailPreferenceViewController", list)
      .method("specifiers", "@@:", detailSpecifiers<kOthers>)
      .registerClass();
}

} // namespace
