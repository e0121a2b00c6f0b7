// Serving the process's own services: each on the run loop of the thread that started it, and
// the waiting messages of a full queue served by a sender on that same thread.
#include "services.h"

#include "assertions.h"
#include "banner_request.h"
#include "bm/owners.h"
#include "guard.h"
#include "messages.h"
#include "objc/bridge.h"
#include "rocketbootstrap.h"
#include "senders.h"
#include "service_message.h"

#include <mach/mach.h>
#include <servers/bootstrap.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <pthread.h>

using namespace bm::objc;
using namespace bm::objc::literals;
using bm::platform::CFRef;

namespace {

// The services this process serves, each with its receive port, its owner and the thread whose
// run loop serves it. An entry is written once, under the lock, before the count that publishes
// it; any sending thread reads the published entries without the lock.
struct OwnService {
  const char *name;
  mach_port_t port;
  id owner;
  pthread_t thread;
};
OwnService ownServices[2];
std::atomic<size_t> ownServiceCount{0};
std::mutex ownServicesWriting;

const OwnService *ownService(const char *serviceName) {
  const size_t count = ownServiceCount.load(std::memory_order_acquire);
  for (size_t i = 0; i < count; ++i)
    if (std::strcmp(ownServices[i].name, serviceName) == 0)
      return &ownServices[i];
  return nullptr;
}

void addOwnService(const OwnService &service) {
  std::lock_guard<std::mutex> writing(ownServicesWriting);
  const size_t count = ownServiceCount.load(std::memory_order_relaxed);
  if (count == std::size(ownServices))
    return;
  ownServices[count] = service;
  ownServiceCount.store(count + 1, std::memory_order_release);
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
  // Each id acts only for the senders it names, as the kernel tells them: anyone else's message
  // is answered and given back like every other, and changes nothing.
  const pid_t sender = messageSenderPid(&message->header, size_t(size));
  switch (message->header.msgh_id) {
  case MessageIdBanner:
    if (data) {
      AutoreleasePool pool;
      id browser = browserOfSender(sender);
      id request = browser ? unarchiveBannerRequest(data.get()) : nil;
      if (isRequestOf(request, browser))
        send(send<id>("Brightmantle"_cls, "sharedInstance"_sel), "postNotification:userInfo:"_sel,
             nil, request);
    }
    break;
  case MessageIdUnlocked:
    if (isSpringBoardProcess(sender))
      preventIdleSleepForKeptAssertions();
    break;
  case MessageIdLockTimeout:
    if (isSpringBoardProcess(sender))
      allowIdleSleepForKeptAssertions();
    break;
  default:
    break;
  }
  sendEmptyReply(replyPort);
}

} // namespace

extern "C" {

void startService(const char *serviceName, id owner) {
  CFMachPortContext context = {0, owner, nullptr, nullptr, nullptr};
  const auto port = CFRef<CFMachPortRef>::adopt(
      CFMachPortCreate(kCFAllocatorDefault, handleServiceMessage, &context, nullptr));
  // The run loop keeps the source, and the source its port, for as long as the thread runs.
  const auto source = CFRef<CFRunLoopSourceRef>::adopt(
      CFMachPortCreateRunLoopSource(kCFAllocatorDefault, port.get(), 0));
  CFRunLoopAddSource(CFRunLoopGetCurrent(), source.get(), kCFRunLoopCommonModes);
  const mach_port_t portName = CFMachPortGetPort(port.get());
  if (portName)
    addOwnService({serviceName, portName, owner, pthread_self()});
  using UnlockFunction = kern_return_t (*)(const char *);
  if (auto unlock =
          reinterpret_cast<UnlockFunction>(rocketBootstrapFunction("rocketbootstrap_unlock")))
    unlock(serviceName);
  const kern_return_t registered =
      bootstrap_register(bm::platform::taskBootstrapPort().get(), serviceName, portName);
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
  // Room for the largest service message and the audit trailer, asked for as the run loop does.
  struct {
    ServiceMessage message;
    mach_msg_audit_trailer_t trailer;
  } received;
  ServiceMessage &message = received.message;
  constexpr mach_msg_option_t kReceive = MACH_RCV_MSG | MACH_RCV_TIMEOUT |
                                         MACH_RCV_TRAILER_TYPE(MACH_MSG_TRAILER_FORMAT_0) |
                                         MACH_RCV_TRAILER_ELEMENTS(MACH_RCV_TRAILER_AUDIT);
  bool served = false;
  for (;;) {
    const mach_msg_return_t result =
        mach_msg(&message.header, kReceive, 0, sizeof received, service->port, 0, MACH_PORT_NULL);
    // A message too large for any service message is destroyed by the receive.
    if (result == MACH_RCV_TOO_LARGE) {
      served = true;
      continue;
    }
    if (result != MACH_MSG_SUCCESS)
      return served;
    handleServiceMessage(nullptr, &message, message.header.msgh_size, service->owner);
    served = true;
  }
}

} // extern "C"
