// The Settings application's side of settings bundles: PreferenceLoader's entries and the
// bundles they name.
#pragma once

#include <objc/runtime.h>

#include <string>
#include <vector>

namespace bm::platform {

// Registers the Preferences framework's classes; once per process, at its start.
void registerPreferencesClasses();

struct PreferenceEntry {
  std::string label;
  std::string bundlePath;     // on this machine
  std::string controllerName; // the bundle's first pane
};

// The entries of /Library/PreferenceLoader/Preferences, whose bundles lie in
// /Library/PreferenceBundles.
std::vector<PreferenceEntry> preferenceEntries();

// Loads a bundle's executable; its classes then find their specifier files in the bundle.
bool loadPreferenceBundle(const PreferenceEntry &entry);

// The folder of the bundle whose executable defined the class (or a superclass); empty when none.
std::string bundleFolderOf(Class cls);

} // namespace bm::platform
