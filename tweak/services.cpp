#include "services.h"

#include "archive_check.h"
#include "assertions.h"
#include "bm/device_folder.h"
#include "bm/owners.h"
#include "guard.h"
#include "messages.h"
#include "notifications.h"
#include "objc/bridge.h"

#include <mach/mach.h>
#include <servers/bootstrap.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <dlfcn.h>
#include <iterator>
#include <pthread.h>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

// The shared instance of each class, nil until the start-up makes it.
id backBoarddNotificationInstance;
id brightmantleInstance;

// The services this process serves, each with its receive port, its owner and the thread whose
// run loop serves it. Written by startService and read on the main thread.
struct OwnService {
  const char *name;
  mach_port_t port;
  id owner;
  pthread_t thread;
};
OwnService ownServices[2];
size_t ownServiceCount;

const OwnService *ownService(const char *serviceName) {
  for (size_t i = 0; i < ownServiceCount; ++i)
    if (std::strcmp(ownServices[i].name, serviceName) == 0)
      return &ownServices[i];
  return nullptr;
}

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

// The largest payload that a banner request can be. A request holds a browser's bundle identifier
// and one URL, so its archive is the URL's text and well under a kilobyte of structure: 256 KiB
// lets URLs of tens (even a couple of hundred) of kilobytes through, while a payload of megabytes
// is dropped before any parser sees it.
constexpr uint32_t kMaxBannerRequest = 256 * 1024;

// The classes a banner request may be made of: the property-list values (and sets of them), in
// the forms the archiver names, so that a sender may add keys of its own. Anything else in an
// archive is refused before a single object is made of it.
bool isAllowedArchivedClass(id name) {
  for (const char *allowed : {"NSDictionary", "NSMutableDictionary", "NSArray", "NSMutableArray",
                              "NSSet", "NSMutableSet", "NSString", "NSMutableString", "NSNumber",
                              "NSData", "NSMutableData", "NSDate", "NSURL", "NSObject"})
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

// The out-of-line regions of a message, as the platform delivered them: only a complex message
// carries them, and only descriptors that lie within the received bytes count.
struct Regions {
  mach_msg_ool_descriptor_t *first;
  uint32_t count;
};

Regions regionsOf(ServiceMessage *message, CFIndex size) {
  if (size < CFIndex(offsetof(ServiceMessage, descriptor)) ||
      !(message->header.msgh_bits & MACH_MSGH_BITS_COMPLEX))
    return {nullptr, 0};
  const uint64_t room =
      (uint64_t(size) - offsetof(ServiceMessage, descriptor)) / sizeof(mach_msg_ool_descriptor_t);
  return {&message->descriptor,
          uint32_t(std::min<uint64_t>(message->body.msgh_descriptor_count, room))};
}

// The payload of a message: its first out-of-line region when the platform delivered one, else
// the inline bytes, never past the end of what arrived. A region without an address is empty.
// False when the message names descriptors that the platform did not deliver.
bool locatePayload(ServiceMessage *message, CFIndex size, const uint8_t **bytes, uint32_t *length) {
  if (message->body.msgh_descriptor_count != 0) {
    const Regions regions = regionsOf(message, size);
    if (regions.count == 0 || regions.first->type != MACH_MSG_OOL_DESCRIPTOR)
      return false;
    *bytes = static_cast<const uint8_t *>(regions.first->address);
    *length = *bytes ? regions.first->size : 0;
    return true;
  }
  *length = std::min<uint64_t>(
      {message->inlineLength, kInlineRoom, uint64_t(size) - offsetof(ServiceMessage, inlineBytes)});
  *bytes = *length ? message->inlineBytes : nullptr;
  return true;
}

// Gives back every out-of-line region of the message, once: afterwards the message names none.
void releaseRegions(ServiceMessage *message, CFIndex size) {
  const Regions regions = regionsOf(message, size);
  for (uint32_t i = 0; i < regions.count; ++i) {
    const mach_msg_ool_descriptor_t &region = regions.first[i];
    if (region.type == MACH_MSG_OOL_DESCRIPTOR && region.address)
      vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(region.address), region.size);
  }
  if (size >= CFIndex(offsetof(ServiceMessage, inlineLength)))
    message->body.msgh_descriptor_count = 0;
}

void handleMessage(ServiceMessage *message, CFIndex size) {
  if (size < CFIndex(kServiceMessageMinSize)) {
    sendEmptyReply(message->header.msgh_remote_port);
    return;
  }
  const uint8_t *bytes = nullptr;
  uint32_t length = 0;
  const bool readable = locatePayload(message, size, &bytes, &length);
  static const uint8_t nothing = 0;
  const auto data = bm::platform::CFRef<CFDataRef>::adopt(
      readable ? CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, bytes ? bytes : &nothing, length,
                                             kCFAllocatorNull)
               : nullptr);
  const mach_port_t replyPort = message->header.msgh_remote_port;
  switch (message->header.msgh_id) {
  case MessageIdBanner:
    if (data) {
      AutoreleasePool pool;
      if (id request = unarchiveBannerRequest(data.get()))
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
  if (portName && ownServiceCount < std::size(ownServices))
    ownServices[ownServiceCount++] = {serviceName, portName, owner, pthread_self()};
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
  bm::tweak::catchingExceptions("the message service", [&] { handleMessage(message, size); });
  releaseRegions(message, size);
}

bool servesOnThisThread(const char *serviceName) {
  const OwnService *service = ownService(serviceName);
  return service && pthread_equal(service->thread, pthread_self());
}

bool serveWaitingMessages(const char *serviceName) {
  const OwnService *service = ownService(serviceName);
  if (!service)
    return false;
  ServiceMessage message;
  bool served = false;
  for (;;) {
    const mach_msg_return_t received = mach_msg(&message.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0,
                                                sizeof message, service->port, 0, MACH_PORT_NULL);
    // A message too large for any service message is destroyed by the receive.
    if (received == MACH_RCV_TOO_LARGE) {
      served = true;
      continue;
    }
    if (received != MACH_MSG_SUCCESS)
      return served;
    handleServiceMessage(nullptr, &message, message.header.msgh_size, service->owner);
    served = true;
  }
}

id unarchiveBannerRequest(CFDataRef data) {
  const CFIndex length = CFDataGetLength(data);
  if (length == 0 || length > CFIndex(kMaxBannerRequest) ||
      !isBoundedBinaryArchive(CFDataGetBytePtr(data), size_t(length), kMaxArchiveDepth))
    return nil;
  id payload = toID(data);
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
