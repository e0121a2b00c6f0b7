// SpringBoard's own classes for applications and, on platforms before 6.0, their process
// assertions.
//
//   SBApplication            - initWithBundleIdentifier:displayName:
//                            - bundleIdentifier, - displayName, - pid, - setPid: (0: not running)
//                            - isRunning
//                            - didExitWithInfo:type:   its process ended ("app.exit")
//                            - shouldAutoLaunchOnBootOrInstall (NO), and
//                              - autoLaunchIfNecessaryOnBootOrInstall: which then launches it
//                              in the background through +[UIApplication sharedApplication]
//   SBApplicationController  + sharedInstance
//                            - addApplication:                       an installed application
//                            - applicationWithPid:, - applicationWithDisplayIdentifier:  or nil
//   SBProcessAssertion       - initWithOwnerPID:identifier:
//                            - identifier, - ownerPID, - isTimeLimited (task assertions are)
//                            - setPreventIdleSleep: takes the assertion's lock and applies the
//                              value through - nts_setPreventIdleSleep:
//                            - preventsIdleSleep                     the applied value
//   SBLockScreenManager      + sharedInstance                       the lock screen (iOS 7 on)
//                            - lockUIFromSource:withOptions:, - unlockUIFromSource:withOptions:
//                              each ends with - _postLockCompletedNotification: (YES: locked)
//                            - isUILocked
//   SBAwayController         + sharedAwayController                 the lock (before iOS 7)
//                            - lock; - unlockWithSound: runs - _disablePluginControllersForUnlock
//                            - isLocked, - allowIdleSleep
//   SBBacklightController    + sharedInstance, - allowIdleSleep
//   BBBulletin               - setTitle:, - setMessage:, - setSectionID:, - setBulletinID:,
//                              - setClearable:, - setDefaultAction:, - setDate:,
//                              - setPublisherBulletinID:, - setRecordID:,
//                              - setLastInterruptDate:, and their getters; each setting is
//                              reported to the call observer under the field's name
//   BBAction                 + actionWithLaunchBundleID:callblock:, - launchBundleID
//   SBBulletinBannerController + sharedInstance; - observer:addBulletin:forFeed: and, from
//                              iOS 7, - _queueBulletin: show a bulletin ("banner" title= message=
//                              section= on the timeline)
//   WebReadingList           (from iOS 6) + _isSupportedReadingListURL: (http, https),
//                            - addReadingListItemWithURL:title:previewText:
//   SSReadingList            (from iOS 7) + defaultReadingList, + supportsURL:,
//                            - addReadingListItemWithURL:title:previewText:error:
//                            the reading list lives in
//                            /var/mobile/Library/Safari/ReadingList.plist; each item added is
//                            "readinglist.add url= title= preview="
// allowIdleSleep asks the owner of the process assertions to decide idle sleep now.
// A task assertion asks for prevention when it is made, through the same path. The applied
// prevention, the end of an assertion, the lock notifications, allowIdleSleep and the
// application's launch and exit methods are reported to the call observer (observer.h).
#pragma once

namespace bm::hosts::springboard {

// Registers the classes; once per process.
void registerClasses();

} // namespace bm::hosts::springboard
