/*
 * Keeps SpringBoard's pasteboard watch in step with the AddToReadingList setting and saves the
 * URLs that the watch delivers. updateReadingListWatch passes the application object as both app
 * and target, so each URL comes back to openURLInNewTabForBackgroundTask below, which picks the
 * reading list class by system version and then asks for the banner. The setting is read again for
 * each URL, because the loop may still deliver one after it was switched off.
 */
#include "reading_list.h"

#include "hook.h"
#include "notifications.h"
#include "objc/bridge.h"
#include "pasteboard_watch.h"
#include "settings.h"

#include <CoreFoundation/CoreFoundation.h>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

constexpr const char *kSafari = "com.apple.mobilesafari";
constexpr const char *kPreviewText = "Added by Brightmantle";

} // namespace

extern "C" {

void updateReadingListWatch(void) {
  AutoreleasePool pool;
  if (!objc_getClass("WebReadingList"))
    return;
  id springBoard = send<id>(lookUpClass<"UIApplication">(), "sharedApplication"_sel);
  if (Settings->AddToReadingList) {
    // A settings load may come before the application object exists; nothing starts then, and the
    // init hook asks again. If a watch already runs, the new one replaces it and goes on from its
    // change count.
    if (springBoard && kCFCoreFoundationVersionNumber >= kCFCoreFoundationVersionNumber_iOS_6_0)
      startPasteboardWatch(springBoard, springBoard);
    return;
  }
  stopPasteboardWatchAlways(springBoard);
}

void postReadingListBanner(void) {
  AutoreleasePool pool;
  id copied =
      send<id>(send<id>(lookUpClass<"UIPasteboard">(), "generalPasteboard"_sel), "string"_sel);
  id now = send<id>("NSDate"_cls, "date"_sel);
  Ref<> owned = newBannerBulletin(nsstring(kSafari), labelled("Added to ReadingList", copied), now);
  id bulletin = owned.get();
  // The bulletin is empty on a system without BBBulletin.
  if (!bulletin)
    return;
  send(bulletin, "setPublisherBulletinID:"_sel, nsstring(kBannerBulletinIdentifier));
  send(bulletin, "setRecordID:"_sel, nsstring(kBannerBulletinIdentifier));
  send(bulletin, "setLastInterruptDate:"_sel, now);
  send(send<id>(objc_getClass("SBBulletinBannerController"), "sharedInstance"_sel),
       "observer:addBulletin:forFeed:"_sel, nil, bulletin, NSUInteger(0));
}

} // extern "C"

namespace SpringBoardHooks {

void openURLInNewTabForBackgroundTask(id, SEL, id url) {
  AutoreleasePool pool;
  id title = send<id>(url, "absoluteString"_sel);
  // Newest system first: both tests are lower bounds, so in the other order iOS 7 would take the
  // iOS 6 branch.
  if (kCFCoreFoundationVersionNumber >= kCFCoreFoundationVersionNumber_iOS_7_0) {
    Class readingList = lookUpClass<"SSReadingList">();
    if (!Settings->AddToReadingList || !send<BOOL>(readingList, "supportsURL:"_sel, url))
      return;
    send<BOOL>(send<id>(readingList, "defaultReadingList"_sel),
               "addReadingListItemWithURL:title:previewText:error:"_sel, url, title,
               nsstring(kPreviewText), static_cast<id *>(nullptr));
  } else if (kCFCoreFoundationVersionNumber >= kCFCoreFoundationVersionNumber_iOS_6_0) {
    Class readingList = objc_getClass("WebReadingList");
    if (!Settings->AddToReadingList ||
        !send<BOOL>(readingList, "_isSupportedReadingListURL:"_sel, url))
      return;
    Ref<> list = Ref<>::adopt(send<id>(send<id>(readingList, "alloc"_sel), "init"_sel));
    send<BOOL>(list.get(), "addReadingListItemWithURL:title:previewText:"_sel, url, title,
               nsstring(kPreviewText));
  } else {
    // Leaves before the banner, since nothing was added.
    return;
  }
  if (Settings->Notification)
    postReadingListBanner();
}

id init(id self, SEL _cmd) {
  id made = Hook<init>::previous(self, _cmd);
  // With the setting off nothing is called, so start-up sends no needless stop.
  if (Settings->AddToReadingList && objc_getClass("WebReadingList"))
    updateReadingListWatch();
  return made;
}

} // namespace SpringBoardHooks
