// Settings (com.apple.Preferences): lists PreferenceLoader's entries, opens a bundle's first pane
// and lets bmsim act as its user: "open [PANE]", "set KEY VALUE", "overscroll POINTS". Each
// command is answered on the timeline (settings.done): done, or refused and why, when a person
// could not do it either (a row that is not shown, no pane open).
#include "bm/application.h"
#include "bm/foundation.h"
#include "bm/host_channel.h"
#include "bm/host_protocol.h"
#include "bm/owners.h"
#include "bm/preferences.h"
#include "bm/timeline.h"
#include "host.h"
#include "objc/bridge.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace bm::objc;
using namespace bm::objc::literals;
namespace platform = bm::platform;

namespace {

struct SettingsApp {
  std::vector<platform::PreferenceEntry> entries;
  Ref<> pane; // the pane on the screen
};
SettingsApp &settings() {
  static auto *app = new SettingsApp();
  return *app;
}

// A pane of the class; shown (its view loaded) or only looked through.
Ref<> make(const std::string &className, bool shown) {
  Class cls = objc_getClass(className.c_str());
  if (!cls)
    return nullptr;
  Ref<> pane = Ref<>::adopt(send<id>(send<id>(cls, "alloc"_sel), "init"_sel));
  if (shown)
    send(pane.get(), "viewDidLoad"_sel);
  return pane;
}
Ref<> open(const std::string &className) { return make(className, true); }

std::string rootPaneName() {
  return settings().entries.empty() ? std::string() : settings().entries.front().controllerName;
}

id rowWithKey(id pane, const std::string &key) {
  id list = send<id>(pane, "specifiers"_sel);
  const NSUInteger count = send<NSUInteger>(list, "count"_sel);
  for (NSUInteger i = 0; i < count; ++i) {
    id row = send<id>(list, "objectAtIndex:"_sel, i);
    if (utf8(send<id>(row, "propertyForKey:"_sel, nsstring("key"))) == key)
      return row;
  }
  return nil;
}

// A value as the user gives it to a control: a switch's true or false, a number, or a text.
id valueOf(const std::string &text) {
  if (text == "true" || text == "false")
    return send<id>("NSNumber"_cls, "numberWithBool:"_sel, BOOL(text == "true"));
  if (id number = bm::platform::numberFromText(text))
    return number;
  return nsstring(text);
}

// The panes that the pane's link rows open: each names its pane class under "detail".
std::vector<std::string> linkedPanes(id pane) {
  std::vector<std::string> names;
  id list = send<id>(pane, "specifiers"_sel);
  const NSUInteger count = send<NSUInteger>(list, "count"_sel);
  for (NSUInteger i = 0; i < count; ++i) {
    id detail = send<id>(send<id>(list, "objectAtIndex:"_sel, i), "propertyForKey:"_sel,
                         nsstring("detail"));
    if (isKindOf(detail, "NSString"_cls))
      names.push_back(utf8(detail));
  }
  return names;
}

// The user finds the control bound to the key, on the pane on the screen, on the entry's first
// pane or on a pane that a link row leads to, and changes it. Why not, when no pane shows one.
std::string set(const std::string &key, const std::string &value) {
  std::vector<Ref<>> panes{settings().pane, make(rootPaneName(), false)};
  std::set<std::string> seen{rootPaneName()};
  for (size_t i = 0; i < panes.size(); ++i) {
    id pane = panes[i].get();
    if (!pane)
      continue;
    if (id row = rowWithKey(pane, key)) {
      send(pane, "setPreferenceValue:specifier:"_sel, valueOf(value), row);
      return {};
    }
    for (const std::string &name : linkedPanes(pane))
      if (seen.insert(name).second)
        panes.push_back(make(name, false));
  }
  return "no row of " + key + " is shown";
}

// One drag that pulls the list points past its end, lets go and bounces back. Why not, when no
// pane is open.
std::string overscroll(double points) {
  id table = send<id>(settings().pane.get(), "table"_sel);
  if (!table)
    return "no pane is open";
  const double end =
      send<CGSize>(table, "contentSize"_sel).height - send<CGRect>(table, "frame"_sel).size.height;
  const double rest = std::max(0.0, end);
  send(table, "setDragging:"_sel, BOOL(YES));
  for (double y = rest; y < end + points; y += 10)
    send(table, "setContentOffset:"_sel, CGPoint{0, y});
  send(table, "setContentOffset:"_sel, CGPoint{0, end + points});
  send(table, "setDragging:"_sel, BOOL(NO));
  for (double y = end + points; y > rest; y -= 20)
    send(table, "setContentOffset:"_sel, CGPoint{0, y});
  send(table, "setContentOffset:"_sel, CGPoint{0, rest});
  return {};
}

void control(const platform::HostMessage &message) {
  AutoreleasePool pool;
  const platform::SendRight reply(message.port);
  std::istringstream words(message.text);
  std::string command, first, rest;
  words >> command >> first;
  std::getline(words >> std::ws, rest);
  std::string why;
  if (command == "open") {
    if (Ref<> pane = open(first.empty() ? rootPaneName() : first))
      settings().pane = pane;
    else
      why = "there is no pane " + first;
  } else if (command == "set") {
    why = set(first, rest);
  } else if (command == "overscroll") {
    why = overscroll(std::atof(first.c_str()));
  } else {
    why = "unknown command " + command;
  }
  if (why.empty())
    platform::reportEvent("settings.done", {{"command", message.text}, {"result", "done"}});
  else
    platform::reportEvent("settings.done",
                          {{"command", message.text}, {"result", "refused"}, {"why", why}});
}

void didFinishLaunching(id, SEL, id) {
  settings().entries = platform::preferenceEntries();
  for (const platform::PreferenceEntry &entry : settings().entries)
    if (!platform::loadPreferenceBundle(entry))
      NSLog(nsstring("Settings: cannot load %s"), entry.bundlePath.c_str());
  // The main list shows the entries; a pane opens when the user picks one.
  platform::serveHostService(platform::kSettingsControlService, control);
}

void registerClasses() {
  ClassBuilder("PreferencesAppDelegate", "NSObject"_cls)
      .method("applicationDidFinishLaunching:", "v@:@", didFinishLaunching)
      .registerClass();
}

} // namespace

int main(int argc, char **argv, char **envp) {
  bm::hosts::startHost(argc, argv, envp, registerClasses);
  platform::runApplication("PreferencesAppDelegate");
}
