// The Preferences framework and PreferenceLoader, as far as settings bundles use them. The classes
// are found by name:
//
//   PSSpecifier        one row: its properties (the specifier file's entry: "cell", "label",
//                      "key", "default", "defaults", "PostNotification", "detail", PLFilterKey...),
//                      - propertyForKey:, - setProperty:forKey:, - identifier, - name;
//                      + environmentPassesPreferenceLoaderFilter: (PreferenceLoader)
//   PSListController   a pane: the instance variable _specifiers (the pane's list, owned),
//                      - specifiers, - loadSpecifiersFromPlistName:target:, - addSpecifier:,
//                      - table, - viewDidLoad, - setPreferenceValue:specifier:,
//                      - readPreferenceValue:
//   PSTableView        the pane's list view: - isDragging, - contentOffset, - contentSize,
//                      - frame (CGPoint, CGSize, CGRect); contentOffset is key-value observable
#pragma once

#include <objc/runtime.h>

extern "C" {
// The property of a specifier that holds its PreferenceLoader filter.
extern id PLFilterKey;
}
