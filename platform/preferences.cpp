// The Preferences framework's list panes and rows, PreferenceLoader's filter and entries, and how
// a row's value is stored: in the preferences file of its "defaults" domain, under its "key",
// followed by its "PostNotification".
#include "bm/preferences.h"

#include "bm/device_folder.h"
#include "bm/files.h"
#include "bm/foundation.h"
#include "bm/timeline.h"
#include "objc/bridge.h"

#include <CoreFoundation/CoreFoundation.h>
#include <Preferences/Preferences.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>

using namespace bm::objc;
using namespace bm::objc::literals;
namespace fs = std::filesystem;

// Nil until registerPreferencesClasses has run.
id PLFilterKey;

namespace bm::platform {

namespace {

constexpr double kRowHeight = 44;
constexpr CGRect kScreen = {{0, 0}, {320, 480}};

// Guards bundleOfClass, which loadPreferenceBundle fills and bundleFolderOf reads. Hold it around
// each use of the map.
std::mutex bundlesLock;
// Maps a class to the folder of the bundle that brought it. The map is deliberately left
// allocated, so it has no destructor that could run at exit while another thread looks something
// up.
std::map<Class, std::string> &bundleOfClass() {
  static auto *classes = new std::map<Class, std::string>();
  return *classes;
}

id key(const char *text) { return nsstring(text); }
id property(id specifier, const char *name) {
  return send<id>(specifier, "propertyForKey:"_sel, key(name));
}
// A property list file's dictionary; nil for a file that holds anything else.
id readDictionary(const std::string &path) {
  // Callers message the result without a check: a message to nil answers nil, so a missing or
  // malformed file reads like a dictionary without the key.
  id plist = readPropertyList(path);
  return isKindOf(plist, "NSDictionary"_cls) ? plist : nil;
}
// The string under name in a dictionary; nil for anything else.
id stringIn(id dictionary, const char *name) {
  id value = send<id>(dictionary, "objectForKey:"_sel, key(name));
  return isKindOf(value, "NSString"_cls) ? value : nil;
}

// A property that names something (a key, a domain, a notification): nil unless a string, so
// that a specifier file with a number or a list there loses the row's storing, not the app.
id textProperty(id specifier, const char *name) {
  id value = property(specifier, name);
  return isKindOf(value, "NSString"_cls) ? value : nil;
}

// PSSpecifier.
struct SpecifierData {
  Ref<> properties;
};
State<SpecifierData> specifierState;

// Made on first use, so a specifier created by plain alloc and init, without makeSpecifier, can
// hold properties too. adopt takes over the reference that alloc gave.
id specifierProperties(id self) {
  SpecifierData &data = specifierState.of(self);
  if (!data.properties)
    data.properties =
        Ref<>::adopt(send<id>(send<id>("NSMutableDictionary"_cls, "alloc"_sel), "init"_sel));
  return data.properties.get();
}
id propertyForKey(id self, SEL, id name) {
  return send<id>(specifierProperties(self), "objectForKey:"_sel, name);
}
// A nil value removes the property, because setObject:forKey: raises an exception on nil.
void setPropertyForKey(id self, SEL, id value, id name) {
  if (value)
    send(specifierProperties(self), "setObject:forKey:"_sel, value, name);
  else
    send(specifierProperties(self), "removeObjectForKey:"_sel, name);
}
id specifierName(id self, SEL) { return property(self, "label"); }
// A row without a "key", such as a heading, is identified by its label.
id specifierIdentifier(id self, SEL) {
  id identifier = property(self, "key");
  return identifier ? identifier : property(self, "label");
}

BOOL passesFilter(id, SEL, id filter) {
  return passesPreferenceLoaderFilter(filter, kCFCoreFoundationVersionNumber);
}

// The specifier gets a mutable copy of its own, so a later setProperty:forKey: does not change the
// dictionary the row was read from.
id makeSpecifier(id properties) {
  id specifier =
      send<id>(send<id>(send<id>("PSSpecifier"_cls, "alloc"_sel), "init"_sel), "autorelease"_sel);
  specifierState.of(specifier).properties = Ref<>::adopt(send<id>(properties, "mutableCopy"_sel));
  return specifier;
}

// PSTableView: a list's scroll state; contentOffset is observable.
struct TableData {
  bool dragging = false;
  CGPoint contentOffset{0, 0};
  CGSize contentSize{320, 0};
  CGRect frame = kScreen;
};
State<TableData> tableState;

BOOL isDragging(id self, SEL) { return tableState.of(self).dragging; }
void setDragging(id self, SEL, BOOL dragging) { tableState.of(self).dragging = dragging; }
CGPoint contentOffset(id self, SEL) { return tableState.of(self).contentOffset; }
// The change is announced by hand on both sides of the write, so observers can take the old value
// before it and the new one after it. Keep the pair around any other write to the offset that
// observers should see.
void setContentOffset(id self, SEL, CGPoint offset) {
  send(self, "willChangeValueForKey:"_sel, key("contentOffset"));
  tableState.of(self).contentOffset = offset;
  send(self, "didChangeValueForKey:"_sel, key("contentOffset"));
}
CGSize contentSize(id self, SEL) { return tableState.of(self).contentSize; }
void setContentSize(id self, SEL, CGSize size) { tableState.of(self).contentSize = size; }
CGRect frame(id self, SEL) { return tableState.of(self).frame; }
// Turns off key-value observing's own wrapping of the setters. Without it, observers of
// contentOffset would be told twice for one change. It covers all keys of the class, so a setter
// that sends no notices of its own, such as setContentSize:, is not observable.
BOOL noAutomaticNotification(id, SEL, id) { return NO; }

// PSListController.
ObjectIvar specifiersIvar;
ObjectIvar tableIvar;

id listInit(id self, SEL _cmd) {
  // init may answer another object or nil, so self is replaced before the table is stored in it.
  self = sendSuper<id>(self, "PSListController"_cls, _cmd);
  if (self)
    tableIvar.adopt(self, send<id>(send<id>("PSTableView"_cls, "alloc"_sel), "init"_sel));
  return self;
}

// The instance variables are released first, since the superclass's dealloc frees the object that
// holds them.
void listDealloc(id self, SEL _cmd) {
  specifiersIvar.clear(self);
  tableIvar.clear(self);
  sendSuper(self, "PSListController"_cls, _cmd);
}

// Creates an empty list on first use, so addSpecifier: always has an array to add to unless a
// subclass overrides this method.
id listSpecifiers(id self, SEL) {
  if (!specifiersIvar.of(self))
    specifiersIvar.adopt(self, send<id>(send<id>("NSMutableArray"_cls, "alloc"_sel), "init"_sel));
  return specifiersIvar.of(self);
}

// The platform's reloadSpecifiers: the rows are dropped and asked for again through specifiers
// (which a subclass replaces), as the Settings application does when a pane is shown anew.
void reloadSpecifiers(id self, SEL) {
  specifiersIvar.clear(self);
  send<id>(self, "specifiers"_sel);
}

id listTable(id self, SEL) { return tableIvar.of(self); }

// The rows shown: reported on the timeline, and the list's content sized to them.
void showRows(id self) {
  // Reads the instance variable directly, not through the specifiers method, so whoever calls this
  // must have sent specifiers first, as listViewDidLoad and addSpecifier do.
  id rows = specifiersIvar.of(self);
  const NSUInteger count = send<NSUInteger>(rows, "count"_sel);
  std::string keys;
  // Rows without a string key are counted but not named. Three rows keyed "a", nothing and "b"
  // report count 3 and keys "a,b", and make the content 132 high.
  for (NSUInteger i = 0; i < count; ++i)
    if (id rowKey = textProperty(send<id>(rows, "objectAtIndex:"_sel, i), "key"))
      keys += (keys.empty() ? "" : ",") + utf8(rowKey);
  send(tableIvar.of(self), "setContentSize:"_sel, CGSize{320, kRowHeight * double(count)});
  reportEvent("settings.rows", {{"pane", class_getName(object_getClass(self))},
                                {"count", std::to_string(count)},
                                {"keys", keys}});
}

void listViewDidLoad(id self, SEL) {
  // Sent as a message for its side effect: a subclass's override gets its chance to fill
  // _specifiers before showRows reads it.
  send<id>(self, "specifiers"_sel);
  showRows(self);
}

void addSpecifier(id self, SEL, id specifier) {
  send(send<id>(self, "specifiers"_sel), "addObject:"_sel, specifier);
  showRows(self);
}

// The rows of a specifier file of the target's bundle, each a specifier of its own.
id loadSpecifiers(id, SEL, id name, id target) {
  id rows = send<id>("NSMutableArray"_cls, "array"_sel);
  // The folder comes from the target's class, so it is known only for classes that
  // loadPreferenceBundle brought in and for their subclasses. For others the answer is an empty
  // array, not nil.
  const std::string folder = bundleFolderOf(object_getClass(target));
  if (folder.empty())
    return rows;
  id items = specifierFileRows(folder + "/" + utf8(name) + ".plist");
  const NSUInteger count = send<NSUInteger>(items, "count"_sel);
  for (NSUInteger i = 0; i < count; ++i)
    send(rows, "addObject:"_sel, makeSpecifier(send<id>(items, "objectAtIndex:"_sel, i)));
  return rows;
}

// Needs a string "defaults"; readPreferenceValue and setPreferenceValue check for it before
// calling.
std::string preferencesFile(id specifier) {
  return devicePath("/var/mobile/Library/Preferences/" + utf8(textProperty(specifier, "defaults")) +
                    ".plist");
}

id readPreferenceValue(id, SEL, id specifier) {
  id rowKey = property(specifier, "key");
  if (!textProperty(specifier, "defaults"))
    return property(specifier, "default");
  // The file is read afresh at each call, so a value stored by another process is seen. A missing
  // file or key leads to the row's "default".
  id stored = send<id>(readDictionary(preferencesFile(specifier)), "objectForKey:"_sel, rowKey);
  return stored ? stored : property(specifier, "default");
}

// A number is kept within the row's "min" and "max".
id withinBounds(id specifier, id value) {
  // With min 0 and max 10, 12 becomes 10. The minimum is applied first, so the maximum wins if the
  // two cross: min 8 and max 5 turn 6 into 8 and then 5. Once a bound applies, the result is a new
  // double number even if the value was already inside; without bounds the value is returned
  // untouched.
  id low = property(specifier, "min"), high = property(specifier, "max");
  if (!responds(low, "doubleValue"_sel))
    low = nil;
  if (!responds(high, "doubleValue"_sel))
    high = nil;
  if ((!low && !high) || !responds(value, "doubleValue"_sel))
    return value;
  double number = send<double>(value, "doubleValue"_sel);
  if (low)
    number = std::max(number, send<double>(low, "doubleValue"_sel));
  if (high)
    number = std::min(number, send<double>(high, "doubleValue"_sel));
  return send<id>("NSNumber"_cls, "numberWithDouble:"_sel, number);
}

// Stores the row's value in its preferences file, then says so and posts the row's notification.
void setPreferenceValue(id, SEL, id value, id specifier) {
  AutoreleasePool pool;
  id rowKey = textProperty(specifier, "key");
  // A nil value is ignored here, whereas storePreference takes nil as a request to remove the key.
  if (!rowKey || !textProperty(specifier, "defaults") || !value)
    return;
  value = withinBounds(specifier, value);
  // The file must be written before the notification goes out, because an observer may read it at
  // once. If storing fails, neither the event nor the notification is sent.
  if (!storePreference(preferencesFile(specifier), rowKey, value))
    return;
  reportEvent("settings.set",
              {{"key", utf8(rowKey)}, {"value", utf8(send<id>(value, "description"_sel))}});
  if (id notification = textProperty(specifier, "PostNotification"))
    CFNotificationCenterPostNotification(CFNotificationCenterGetDarwinNotifyCenter(),
                                         reinterpret_cast<CFStringRef>(notification), nullptr,
                                         nullptr, true);
}

} // namespace

bool passesPreferenceLoaderFilter(id filter, double version) {
  // A missing or malformed condition lets the entry pass; only a proper range can exclude it.
  if (!isKindOf(filter, "NSDictionary"_cls))
    return true;
  id range = send<id>(filter, "objectForKey:"_sel, key("CoreFoundationVersion"));
  if (!isKindOf(range, "NSArray"_cls))
    return true;
  // A bound that is not a number bounds nothing.
  auto bound = [&](NSUInteger index, double unbounded) {
    if (send<NSUInteger>(range, "count"_sel) <= index)
      return unbounded;
    id value = send<id>(range, "objectAtIndex:"_sel, index);
    return responds(value, "doubleValue"_sel) ? send<double>(value, "doubleValue"_sel) : unbounded;
  };
  // The lower bound is inclusive and the upper one exclusive: the range 700, 800 admits 700 and
  // 799.9 but not 800. An array of one number sets just the lower bound.
  return version >= bound(0, -HUGE_VAL) && version < bound(1, HUGE_VAL);
}

id specifierFileRows(const std::string &path, const std::string &applicationsFolder) {
  id rows = send<id>("NSMutableArray"_cls, "array"_sel);
  id items = send<id>(readDictionary(path), "objectForKey:"_sel, key("items"));
  if (!isKindOf(items, "NSArray"_cls))
    return rows;
  std::optional<std::vector<InstalledApplication>> applications; // looked up once, when needed
  const NSUInteger count = send<NSUInteger>(items, "count"_sel);
  for (NSUInteger i = 0; i < count; ++i) {
    id item = send<id>(items, "objectAtIndex:"_sel, i);
    if (!isKindOf(item, "NSDictionary"_cls))
      continue;
    // An item whose "applications" is true is a template for one row per installed application;
    // the others go into the result as they are, uncopied.
    id perApplication = send<id>(item, "objectForKey:"_sel, key("applications"));
    if (!responds(perApplication, "boolValue"_sel) ||
        !send<BOOL>(perApplication, "boolValue"_sel)) {
      send(rows, "addObject:"_sel, item);
      continue;
    }
    id prefix = send<id>(item, "objectForKey:"_sel, key("key"));
    // The template's key is the prefix of the generated keys, so a template without a string key
    // yields no rows.
    if (!isKindOf(prefix, "NSString"_cls))
      continue;
    if (!applications)
      applications = installedApplications(applicationsFolder);
    for (const InstalledApplication &application : *applications) {
      // Each application gets its own copy, which keeps the template's other properties. A key of
      // "Enabled-" and the identifier com.example.notes give the row key
      // "Enabled-com.example.notes", with the application's name as label.
      id row = send<id>(send<id>(item, "mutableCopy"_sel), "autorelease"_sel);
      send(row, "setObject:forKey:"_sel,
           send<id>(prefix, "stringByAppendingString:"_sel, nsstring(application.bundleIdentifier)),
           key("key"));
      send(row, "setObject:forKey:"_sel, nsstring(application.displayName), key("label"));
      send(rows, "addObject:"_sel, row);
    }
  }
  return rows;
}

bool storePreference(const std::string &path, id key, id value) {
  AutoreleasePool pool;
  std::error_code error;
  fs::create_directories(fs::path(path).parent_path(), error);
  // The stored dictionary is read, changed and written back, so the domain's other keys survive. A
  // file that holds no dictionary is replaced by one with just this change.
  id existing = readPropertyList(path);
  id preferences =
      isKindOf(existing, "NSDictionary"_cls)
          ? send<id>("NSMutableDictionary"_cls, "dictionaryWithDictionary:"_sel, existing)
          : send<id>("NSMutableDictionary"_cls, "dictionary"_sel);
  if (value)
    send(preferences, "setObject:forKey:"_sel, value, key);
  else
    send(preferences, "removeObjectForKey:"_sel, key);
  // The platform's preference files are binary property lists.
  id data =
      send<id>("NSPropertyListSerialization"_cls, "dataWithPropertyList:format:options:error:"_sel,
               preferences, NSUInteger(200), NSUInteger(0), nullptr);
  // Serialization answers nil when the value is not a property list type; the file is then left as
  // it was.
  if (!data)
    return false;
  // Written whole: another process (the Settings app and bmsim) may be storing at the same moment.
  try {
    writeFileWhole(path, {static_cast<const char *>(send<const void *>(data, "bytes"_sel)),
                          send<NSUInteger>(data, "length"_sel)});
    return true;
  } catch (const std::runtime_error &) {
    return false;
  }
}

void registerPreferencesClasses() {
  AutoreleasePool pool;
  PLFilterKey = send<id>(nsstring("pl_filter"), "retain"_sel);
  ClassBuilder("PSSpecifier", "NSObject"_cls)
      .classMethod("environmentPassesPreferenceLoaderFilter:", "C@:@", passesFilter)
      .method("propertyForKey:", "@@:@", propertyForKey)
      .method("setProperty:forKey:", "v@:@@", setPropertyForKey)
      .method("name", "@@:", specifierName)
      .method("identifier", "@@:", specifierIdentifier)
      .state(specifierState)
      .registerClass();
  ClassBuilder("PSTableView", "NSObject"_cls)
      .classMethod("automaticallyNotifiesObserversForKey:", "C@:@", noAutomaticNotification)
      .method("isDragging", "C@:", isDragging)
      .method("setDragging:", "v@:C", setDragging)
      .method("contentOffset", "{CGPoint=dd}@:", contentOffset)
      .method("setContentOffset:", "v@:{CGPoint=dd}", setContentOffset)
      .method("contentSize", "{CGSize=dd}@:", contentSize)
      .method("setContentSize:", "v@:{CGSize=dd}", setContentSize)
      .method("frame", "{CGRect={CGPoint=dd}{CGSize=dd}}@:", frame)
      .state(tableState)
      .registerClass();
  ClassBuilder("PSListController", "NSObject"_cls)
      .ivar("_specifiers", specifiersIvar)
      .ivar("_table", tableIvar)
      .method("init", "@@:", listInit)
      .method("dealloc", "v@:", listDealloc)
      .method("specifiers", "@@:", listSpecifiers)
      .method("reloadSpecifiers", "v@:", reloadSpecifiers)
      .method("table", "@@:", listTable)
      .method("viewDidLoad", "v@:", listViewDidLoad)
      .method("addSpecifier:", "v@:@", addSpecifier)
      .method("loadSpecifiersFromPlistName:target:", "@@:@@", loadSpecifiers)
      .method("readPreferenceValue:", "@@:@", readPreferenceValue)
      .method("setPreferenceValue:specifier:", "v@:@@", setPreferenceValue)
      .registerClass();
}

std::vector<PreferenceEntry> preferenceEntries() {
  AutoreleasePool pool;
  std::vector<PreferenceEntry> entries;
  std::error_code error;
  // A folder that cannot be opened gives no entries instead of an exception. The entries come in
  // directory order, which is unspecified.
  for (const auto &file :
       fs::directory_iterator(devicePath("/Library/PreferenceLoader/Preferences"), error)) {
    // Needs a dictionary under "entry" with a string "bundle"; other files are passed over. A
    // missing label or principal class does not drop the entry.
    id entry = send<id>(readDictionary(file.path()), "objectForKey:"_sel, key("entry"));
    id bundle = isKindOf(entry, "NSDictionary"_cls) ? stringIn(entry, "bundle") : nil;
    if (!bundle)
      continue;
    const std::string folder = devicePath("/Library/PreferenceBundles/" + utf8(bundle) + ".bundle");
    id principal = stringIn(readDictionary(folder + "/Info.plist"), "NSPrincipalClass");
    entries.push_back({utf8(stringIn(entry, "label")), folder, utf8(principal)});
  }
  return entries;
}

bool loadPreferenceBundle(const PreferenceEntry &entry) {
  AutoreleasePool pool;
  id executable = stringIn(readDictionary(entry.bundlePath + "/Info.plist"), "CFBundleExecutable");
  if (!executable)
    return false;
  auto classes = [] {
    // Asks for the number of classes first and leaves room for 64 more that may be registered
    // before the second call. That call answers the total, which may exceed the room given, hence
    // the min below.
    std::vector<Class> list(static_cast<size_t>(objc_getClassList(nullptr, 0)) + 64);
    const int count = objc_getClassList(list.data(), static_cast<int>(list.size()));
    return std::set<Class>(list.begin(), list.begin() + std::min<size_t>(count, list.size()));
  };
  // The bundle's classes are found by comparing the class list before and after dlopen, so this
  // snapshot must come first. Loading a bundle a second time adds no classes and leaves the map
  // unchanged.
  const std::set<Class> before = classes();
  if (!dlopen((entry.bundlePath + "/" + utf8(executable)).c_str(), RTLD_NOW | RTLD_GLOBAL))
    return false;
  // Taken after dlopen, because the bundle's initializers run inside it and one that led to
  // bundleFolderOf would block on this mutex.
  std::lock_guard guard(bundlesLock);
  for (Class cls : classes())
    if (!before.contains(cls))
      bundleOfClass()[cls] = entry.bundlePath;
  return true;
}

std::string bundleFolderOf(Class cls) {
  std::lock_guard guard(bundlesLock);
  // Walks up the superclasses and takes the nearest one recorded, so a subclass made at run time,
  // as key-value observing does, still finds the folder of the class it came from.
  for (; cls; cls = class_getSuperclass(cls))
    if (auto found = bundleOfClass().find(cls); found != bundleOfClass().end())
      return found->second;
  return {};
}

} // namespace bm::platform
