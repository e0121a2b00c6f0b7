#include "services.h"

#include "assertions.h"
#include "bm/device.h"
#include "messages.h"
#include "notifications.h"
#include "objc/bridge.h"

#include <mach/mach.h>
#include <servers/bootstrap.h>

#include <algorithm>
#include <cstring>
#include <dlfcn.h>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

// The shared instance of each class, nil until the start-up makes it.
id backBoarddNotificationInstance;
id brightmantleInstance;

using UnlockFunction = kern_return_t (*)(const char *);
UnlockFunction unlockFunction;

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

// The classes a banner request may be made of. Anything else in an archive is refused before a
// single object is made of it.
bool isAllowedArchivedClass(id name) {
  for (const char *allowed :
       {"NSDictionary", "NSMutableDictionary", "NSString", "NSMutableString", "NSURL", "NSObject"})
    if (send<BOOL>(name, "isEqualToString:"_sel, nsstring(allowed)))
      return true;
  return false;
}

// Whether a keyed archive names only allowed classes. Every object of an archive refers to a
// class description in "$objects", which names the class and its superclasses.
bool namesOnlyAllowedClasses(id archive) {
  Class dictionary = "NSDictionary"_cls;
  Class array = "NSArray"_cls;
  Class string = "NSString"_cls;
  if (!isKindOf(archive, dictionary))
    return false;
  id objects = send<id>(archive, "objectForKey:"_sel, nsstring("$objects"));
  if (!isKindOf(objects, array))
    return false;
  const NSUInteger count = send<NSUInteger>(objects, "count"_sel);
  for (NSUInteger i = 0; i < count; ++i) {
    id object = send<id>(objects, "objectAtIndex:"_sel, i);
    if (!isKindOf(object, dictionary))
      continue;
    id name = send<id>(object, "objectForKey:"_sel, nsstring("$classname"));
    if (name && (!isKindOf(name, string) || !isAllowedArchivedClass(name)))
      return false;
    id lineage = send<id>(object, "objectForKey:"_sel, nsstring("$classes"));
    if (!lineage)
      continue;
    if (!isKindOf(lineage, array))
      return false;
    const NSUInteger depth = send<NSUInteger>(lineage, "count"_sel);
    for (NSUInteger j = 0; j < depth; ++j) {
      id ancestor = send<id>(lineage, "objectAtIndex:"_sel, j);
      if (!isKindOf(ancestor, string) || !isAllowedArchivedClass(ancestor))
        return false;
    }
  }
  return true;
}

// Whether a decoded request is a dictionary of strings, each holding a string or a URL. An
// archive may hold property-list values (numbers, dates, data) without naming a class.
bool isBannerRequest(id request) {
  if (!isKindOf(request, "NSDictionary"_cls))
    return false;
  id keys = send<id>(request, "allKeys"_sel);
  const NSUInteger count = send<NSUInteger>(keys, "count"_sel);
  for (NSUInteger i = 0; i < count; ++i) {
    id key = send<id>(keys, "objectAtIndex:"_sel, i);
    id value = send<id>(request, "objectForKey:"_sel, key);
    if (!isKindOf(key, "NSString"_cls) ||
        !(isKindOf(value, "NSString"_cls) || isKindOf(value, "NSURL"_cls)))
      return false;
  }
  return true;
}

// The payload of a message: its out-of-line region when the platform delivered one, else the
// inline bytes, never past the end of what arrived. False when the message has descriptors that
// the platform did not deliver as one out-of-line region.
bool locatePayload(const ServiceMessage *message, CFIndex size, const uint8_t **bytes,
                   uint32_t *length) {
  if (message->body.msgh_descriptor_count != 0) {
    if (!(message->header.msgh_bits & MACH_MSGH_BITS_COMPLEX) ||
        message->body.msgh_descriptor_count != 1 ||
        message->descriptor.type != MACH_MSG_OOL_DESCRIPTOR)
      return false;
    *bytes = static_cast<const uint8_t *>(message->descriptor.address);
    *length = message->descriptor.size;
    return true;
  }
  *length = std::min<uint64_t>({message->inlineLength, kInlineRoom, uint64_t(size) - 32});
  *bytes = *length ? message->inlineBytes : nullptr;
  return true;
}

} // namespace

extern "C" {

void registerServiceClasses(void) {
  ClassBuilder("BackBoarddNotification", "NSObject"_cls)
      .classMethod("sharedInstance", "@@:", backBoarddNotificationSharedInstance)
      .method("init", "@@:", backBoarddNotificationInit)
      .method("dealloc", "v@:", backBoarddNotificationDealloc)
      .registerClass();
  ClassBuilder("Brightmantle", "NSObject"_cls)
      .classMethod("sharedInstance", "@@:", brightmantleSharedInstance)
      .method("init", "@@:", brightmantleInit)
      .method("dealloc", "v@:", brightmantleDealloc)
      .method("postNotification:userInfo:", "v@:@@", BrightmantleMethods::postNotificationUserInfo)
      .method("bundleIdentifier:userInfo:", "@@:@@", BrightmantleMethods::bundleIdentifierUserInfo)
      .registerClass();
}

void createBackBoarddNotification(void) {
  backBoarddNotificationInstance =
      send<id>(send<id>("BackBoarddNotification"_cls, "alloc"_sel), "init"_sel);
}

void createBrightmantle(void) {
  brightmantleInstance = send<id>(send<id>("Brightmantle"_cls, "alloc"_sel), "init"_sel);
}

void startService(const char *serviceName, id owner) {
  CFRunLoopRef runLoop = CFRunLoopGetCurrent();
  mach_port_t bootstrapPort = 0;
  task_get_special_port(mach_task_self(), TASK_BOOTSTRAP_PORT, &bootstrapPort);
  CFMachPortContext context = {0, owner, nullptr, nullptr, nullptr};
  CFMachPortRef port =
      CFMachPortCreate(kCFAllocatorDefault, handleServiceMessage, &context, nullptr);
  CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, port, 0);
  CFRunLoopAddSource(runLoop, source, kCFRunLoopCommonModes);
  const mach_port_t portName = CFMachPortGetPort(port);
  if (!unlockFunction) {
    const std::string library = bm::platform::devicePath("/usr/lib/librocketbootstrap.dylib");
    if (void *handle = dlopen(library.c_str(), RTLD_LAZY))
      unlockFunction = reinterpret_cast<UnlockFunction>(dlsym(handle, "rocketbootstrap_unlock"));
  }
  if (unlockFunction)
    unlockFunction(serviceName);
  const kern_return_t registered = bootstrap_register(bootstrapPort, serviceName, portName);
  if (registered != KERN_SUCCESS)
    NSLog(nsstring("Brightmantle: Unable to register mach server with error %x"), registered);
}

void handleServiceMessage(CFMachPortRef, void *msg, CFIndex size, void *) {
  auto *message = static_cast<ServiceMessage *>(msg);
  if (size <= 43) {
    sendEmptyReply(message->header.msgh_remote_port);
  } else {
    const uint8_t *bytes = nullptr;
    uint32_t length = 0;
    const bool readable = locatePayload(message, size, &bytes, &length);
    static const uint8_t nothing = 0;
    CFDataRef data =
        readable ? CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, bytes ? bytes : &nothing,
                                               length, kCFAllocatorNull)
                 : nullptr;
    const mach_port_t replyPort = message->header.msgh_remote_port;
    switch (message->header.msgh_id) {
    case MessageIdBanner:
      if (data) {
        AutoreleasePool pool;
        if (id request = unarchiveBannerRequest(data))
          send(send<id>("Brightmantle"_cls, "sharedInstance"_sel), "postNotification:userInfo:"_sel,
               nil, request);
      }
      break;
    case MessageIdUnlocked:
      preventIdleSleepForKeptAssertions();
      break;
    case MessageIdLockTimeout:
      allowIdleSleepForKeptAssertions();
      break;
    default:
      break;
    }
    sendEmptyReply(replyPort);
    if (data)
      CFRelease(data);
  }
  if (size >= 44 && message->body.msgh_descriptor_count != 0 &&
      (message->header.msgh_bits & MACH_MSGH_BITS_COMPLEX) &&
      message->descriptor.type == MACH_MSG_OOL_DESCRIPTOR) {
    vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(message->descriptor.address),
                  message->descriptor.size);
    message->body.msgh_descriptor_count = 0;
  }
}

id unarchiveBannerRequest(CFDataRef data) {
  id payload = toID(data);
  if (send<NSUInteger>(payload, "length"_sel) == 0)
    return nil;
  try {
    id archive = send<id>("NSPropertyListSerialization"_cls,
                          "propertyListWithData:options:format:error:"_sel, payload, NSUInteger(0),
                          nullptr, nullptr);
    if (!namesOnlyAllowedClasses(archive))
      return nil;
    id request = send<id>("NSKeyedUnarchiver"_cls, "unarchiveObjectWithData:"_sel, payload);
    return isBannerRequest(request) ? request : nil;
  } catch (...) {
    return nil;
  }
}

} // extern "C"
