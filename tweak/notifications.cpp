/*
 * Carries the news of an opened URL from a browser to a banner. postOpenedNotification runs in the
 * browser and either presents a local notification there or archives a small dictionary and sends
 * it to the datasource service. In SpringBoard, postNotificationUserInfo checks such a dictionary
 * with isBannerRequest, has newBannerBulletin build the bulletin and queues it. Both ends must use
 * the same dictionary keys, because the receiver finds the values by those strings alone.
 */
#include "notifications.h"

#include "messages.h"
#include "objc/bridge.h"
#include "settings.h"

#include <CoreFoundation/CoreFoundation.h>
#include <UIKit/UIKit.h>

#include <string>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

void presentLocalNotification(id url) {
  Ref<> owned = Ref<>::adopt(
      send<id>(send<id>(lookUpClass<"UILocalNotification">(), "alloc"_sel), "init"_sel));
  id notification = owned.get();
  send(notification, "setTimeZone:"_sel, send<id>("NSTimeZone"_cls, "localTimeZone"_sel));
  send(notification, "setAlertBody:"_sel, labelled("Opened", send<id>(url, "absoluteString"_sel)));
  send(notification, "setSoundName:"_sel, UILocalNotificationDefaultSoundName);
  send(notification, "setAlertAction:"_sel, nsstring("Open"));
  send(send<id>(lookUpClass<"UIApplication">(), "sharedApplication"_sel),
       "presentLocalNotificationNow:"_sel, notification);
}

} // namespace

extern "C" {

void postOpenedNotification(id url) {
  if (!Settings->Notification)
    return;
  AutoreleasePool pool;
  if (kCFCoreFoundationVersionNumber < kCFCoreFoundationVersionNumber_iOS_5_0) {
    presentLocalNotification(url);
    return;
  }
  // The request ends at its first missing value.
  id request = send<id>("NSMutableDictionary"_cls, "dictionary"_sel);
  id bundleIdentifier =
      send<id>(send<id>("NSBundle"_cls, "mainBundle"_sel), "bundleIdentifier"_sel);
  // Both checks are needed because setObject:forKey: throws on nil. Without a bundle identifier
  // the dictionary goes out empty, and the receiving method drops it.
  if (bundleIdentifier) {
    send(request, "setObject:forKey:"_sel, bundleIdentifier, nsstring("bundleIdentifier"));
    if (url)
      send(request, "setObject:forKey:"_sel, url, nsstring("URL"));
  }
  // The data is autoreleased, so its byte pointer holds until the pool above ends, after the send.
  // NSData and CFData are toll-free bridged, which permits the cast.
  CFDataRef archive = reinterpret_cast<CFDataRef>(
      send<id>("NSKeyedArchiver"_cls, "archivedDataWithRootObject:"_sel, request));
  if (archive)
    sendServiceMessage(&datasourceEndpoint, MessageIdBanner, CFDataGetBytePtr(archive),
                       static_cast<uint32_t>(CFDataGetLength(archive)));
  else
    sendServiceMessage(&datasourceEndpoint, MessageIdBanner, nullptr, 0);
}

id labelled(const char *label, id text) {
  // The nil case is split off because stringByAppendingString: throws on nil. "Opened" with "abc"
  // gives "Opened abc"; without a text no trailing space is left.
  return text ? send<id>(nsstring(std::string(label) + " "), "stringByAppendingString:"_sel, text)
              : nsstring(label);
}

bool isBannerRequest(id request) {
  if (!isKindOf(request, "NSDictionary"_cls))
    return false;
  id bundleIdentifier = send<id>(request, "objectForKey:"_sel, nsstring("bundleIdentifier"));
  id url = send<id>(request, "objectForKey:"_sel, nsstring("URL"));
  // A missing key passes, so an empty dictionary is accepted and the caller must still check for
  // the bundle identifier. A URL sent as a plain string fails.
  return (!bundleIdentifier || isKindOf(bundleIdentifier, "NSString"_cls)) &&
         (!url || isKindOf(url, "NSURL"_cls));
}

} // extern "C"

Ref<> newBannerBulletin(id bundleIdentifier, id message, id date) {
  Class bulletinClass = lookUpClass<"BBBulletin">();
  if (!bulletinClass)
    return nullptr;
  Ref<> owned = Ref<>::adopt(send<id>(send<id>(bulletinClass, "alloc"_sel), "init"_sel));
  id bulletin = owned.get();
  id controller = send<id>(objc_getClass("SBApplicationController"), "sharedInstance"_sel);
  id application = send<id>(controller, "applicationWithDisplayIdentifier:"_sel, bundleIdentifier);
  send(bulletin, "setTitle:"_sel, send<id>(application, "displayName"_sel));
  send(bulletin, "setMessage:"_sel, message);
  send(bulletin, "setSectionID:"_sel, bundleIdentifier);
  send(bulletin, "setBulletinID:"_sel, nsstring(kBannerBulletinIdentifier));
  send(bulletin, "setClearable:"_sel, BOOL(YES));
  if (date)
    send(bulletin, "setDate:"_sel, date);
  send(bulletin, "setDefaultAction:"_sel,
       send<id>(lookUpClass<"BBAction">(), "actionWithLaunchBundleID:callblock:"_sel,
                bundleIdentifier, nil));
  // The caller's Ref now owns the bulletin and must outlive every use of the raw pointer taken
  // from it.
  return owned;
}

namespace BrightmantleMethods {

void postNotificationUserInfo(id, SEL, id, id userInfo) {
  AutoreleasePool pool;
  // A request of any other shape is dropped, as one without a bundle identifier is.
  if (!isBannerRequest(userInfo))
    return;
  id bundleIdentifier = send<id>(userInfo, "objectForKey:"_sel, nsstring("bundleIdentifier"));
  id url = send<id>(userInfo, "objectForKey:"_sel, nsstring("URL"));
  // The class check also keeps the bulletin built below from being empty.
  if (!bundleIdentifier || !lookUpClass<"BBBulletin">())
    return;
  id text = send<id>(url, "absoluteString"_sel);
  // A request without a URL shows the pasteboard's text instead; if that is nil too, labelled
  // leaves just "Opened".
  if (!text)
    text = send<id>(send<id>(lookUpClass<"UIPasteboard">(), "generalPasteboard"_sel), "string"_sel);
  Ref<> owned = newBannerBulletin(bundleIdentifier, labelled("Opened", text), nil);
  id bulletin = owned.get();
  id banners = send<id>(objc_getClass("SBBulletinBannerController"), "sharedInstance"_sel);
  // The controller's selectors differ between systems, so the first one it answers is used; with
  // neither, no banner is shown.
  if (responds(banners, "_queueBulletin:"_sel))
    send(banners, "_queueBulletin:"_sel, bulletin);
  else if (responds(banners, "observer:addBulletin:forFeed:"_sel))
    send(banners, "observer:addBulletin:forFeed:"_sel, nil, bulletin, NSUInteger(0));
}

id bundleIdentifierUserInfo(id, SEL, id, id userInfo) {
  // No pool is opened in this method, because it would drain the autoreleased answer before the
  // caller gets it.
  id pidNumber = isKindOf(userInfo, "NSDictionary"_cls)
                     ? send<id>(userInfo, "objectForKey:"_sel, nsstring("pid"))
                     : nil;
  // The test is for intValue, not for a class, so a number or a numeric string will do; a missing
  // pid becomes 0.
  const int pid = responds(pidNumber, "intValue"_sel) ? send<int>(pidNumber, "intValue"_sel) : 0;
  id controller = send<id>(objc_getClass("SBApplicationController"), "sharedInstance"_sel);
  id bundleIdentifier =
      send<id>(send<id>(controller, "applicationWithPid:"_sel, pid), "bundleIdentifier"_sel);
  id answer = send<id>("NSMutableDictionary"_cls, "dictionary"_sel);
  if (bundleIdentifier)
    send(answer, "setObject:forKey:"_sel, bundleIdentifier, nsstring("bundleIdentifier"));
  return answer;
}

} // namespace BrightmantleMethods
