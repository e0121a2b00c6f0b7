// Telling the user that a browser opened a copied URL in a new tab: the browser asks SpringBoard
// for a banner (from iOS 5), or presents a local notification itself (before).
#pragma once

#include "objc/ref.h"

#include <objc/runtime.h>

extern "C" {

// In the browsers, after a tab was opened for url.
void postOpenedNotification(id url);

// The identifier of every banner the library shows.
inline constexpr const char *kBannerBulletinIdentifier = "jp.kelvra.brightmantle/banner";

// "LABEL TEXT", or LABEL alone without a text. Autoreleased.
id labelled(const char *label, id text);

// Whether a request that came from another process has the banner request's shape: a dictionary
// whose "bundleIdentifier", when present, is a string and whose "URL", when present, is a URL.
bool isBannerRequest(id request);

} // extern "C"

// In SpringBoard: a banner bulletin for the application with the bundle identifier (its display
// name as the title, the message, clearable, the date when not nil, opening the application);
// empty when SpringBoard has no bulletins.
bm::objc::Ref<> newBannerBulletin(id bundleIdentifier, id message, id date);

// The Brightmantle object's banner methods, in SpringBoard.
namespace BrightmantleMethods {
// Shows the banner for a browser's request {"bundleIdentifier", "URL"}.
void postNotificationUserInfo(id self, SEL _cmd, id name, id userInfo);
// {"bundleIdentifier": ...} of the application that runs under the request's "pid"; empty when
// none does. Autoreleased.
id bundleIdentifierUserInfo(id self, SEL _cmd, id name, id userInfo);
} // namespace BrightmantleMethods
