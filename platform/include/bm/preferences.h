// The Settings application's side of settings bundles: PreferenceLoader's entries and the
// bundles they name.
#pragma once

#include <objc/runtime.h>

#include <string>
#include <vector>

namespace bm::platform {

// Stores value under key in the preferences file at path (nil removes the key), keeping every
// other key: a new binary property list is written beside the file and renamed over it, so that
// no reader ever sees half a file. False when it cannot be written.
bool storePreference(const std::string &path, id key, id value);

// PreferenceLoader's filter (a row's PLFilterKey property) at a platform version: a
// "CoreFoundationVersion" of (lower, upper) passes when lower <= version < upper, the upper bound
// left out or not a number bounding nothing; any other filter, and none, passes.
// +[PSSpecifier environmentPassesPreferenceLoaderFilter:] answers it for the running version.
bool passesPreferenceLoaderFilter(id filter, double version);

// The rows of a specifier file as -loadSpecifiersFromPlistName:target: makes them, each its
// dictionary of properties: an entry with "applications" true stands for one row per application
// of applicationsFolder (the device's /Applications unless given), its key followed by the bundle
// identifier and labelled with the display name. Unfiltered; an empty array when the file holds
// no list of items. Autoreleased.
id specifierFileRows(const std::string &path, const std::string &applicationsFolder = {});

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
