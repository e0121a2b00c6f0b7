// The two service classes and their one object each: making the object starts its service.
#include "services.h"

#include "guard.h"
#include "messages.h"
#include "notifications.h"
#include "objc/bridge.h"

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

// The shared instance of each class, nil until the start-up makes it. Written by the start-up and
// the object's dealloc, read by sharedInstance: all on the main thread.
id backBoarddNotificationInstance;
id brightmantleInstance;

id backBoarddNotificationSharedInstance(id, SEL) { return backBoarddNotificationInstance; }
id brightmantleSharedInstance(id, SEL) { return brightmantleInstance; }

id backBoarddNotificationInit(id self, SEL _cmd) {
  self = sendSuper<id>(self, "BackBoarddNotification"_cls, _cmd);
  if (self)
    startService(backboarddEndpoint.serviceName, self);
  return self;
}

id brightmantleInit(id self, SEL _cmd) {
  self = sendSuper<id>(self, "Brightmantle"_cls, _cmd);
  if (self)
    startService(datasourceEndpoint.serviceName, self);
  return self;
}

void backBoarddNotificationDealloc(id self, SEL _cmd) {
  backBoarddNotificationInstance = nil;
  sendSuper(self, "BackBoarddNotification"_cls, _cmd);
}

void brightmantleDealloc(id self, SEL _cmd) {
  brightmantleInstance = nil;
  sendSuper(self, "Brightmantle"_cls, _cmd);
}

} // namespace

extern "C" {

void registerServiceClasses(void) {
  ClassBuilder("BackBoarddNotification", "NSObject"_cls)
      .classMethod("sharedInstance", "@@:", backBoarddNotificationSharedInstance)
      .method("init", "@@:", bm::tweak::Guarded<backBoarddNotificationInit>::call)
      .method("dealloc", "v@:", backBoarddNotificationDealloc)
      .registerClass();
  ClassBuilder("Brightmantle", "NSObject"_cls)
      .classMethod("sharedInstance", "@@:", brightmantleSharedInstance)
      .method("init", "@@:", bm::tweak::Guarded<brightmantleInit>::call)
      .method("dealloc", "v@:", brightmantleDealloc)
      .method("postNotification:userInfo:", "v@:@@",
              bm::tweak::Guarded<BrightmantleMethods::postNotificationUserInfo>::call)
      .method("bundleIdentifier:userInfo:", "@@:@@",
              bm::tweak::Guarded<BrightmantleMethods::bundleIdentifierUserInfo>::call)
      .registerClass();
}

void createBackBoarddNotification(void) {
  backBoarddNotificationInstance =
      send<id>(send<id>("BackBoarddNotification"_cls, "alloc"_sel), "init"_sel);
}

void createBrightmantle(void) {
  brightmantleInstance = send<id>(send<id>("Brightmantle"_cls, "alloc"_sel), "init"_sel);
}

} // extern "C"
