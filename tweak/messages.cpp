#include "messages.h"

#include "bm/owners.h"
#include "objc/threads.h"
#include "rocketbootstrap.h"
#include "services.h"

#include <CoreFoundation/CoreFoundation.h>
#include <sandbox.h>
#include <servers/bootstrap.h>

#include <cstring>
#include <unistd.h>

// Bound weakly: platforms without it never read it.
extern "C" const int SANDBOX_CHECK_NO_REPORT __attribute__((weak));

ServiceEndpoint backboarddEndpoint = {0, "Brightmantle.backboardd"};
ServiceEndpoint datasourceEndpoint = {0, "Brightmantle.datasource"};

namespace {

using LookUpFunction = kern_return_t (*)(mach_port_t, const char *, mach_port_t *);

// RocketBootstrap's look-up when the library is installed, the platform's otherwise.
LookUpFunction resolvedLookUpFunction() {
  static const LookUpFunction lookUp = [] {
    auto rocket =
        reinterpret_cast<LookUpFunction>(rocketBootstrapFunction("rocketbootstrap_look_up"));
    return rocket ? rocket : LookUpFunction(bootstrap_look_up);
  }();
  return lookUp;
}

// Finds the service and keeps its send right in the endpoint.
kern_return_t lookUp(ServiceEndpoint *endpoint) {
  const double version = kCFCoreFoundationVersionNumber;
  if (version >= kCFCoreFoundationVersionNumber_iOS_5_0 &&
      version < kBMCoreFoundationVersionNumber_AfteriOS6) {
    const int result =
        sandbox_check(getpid(), "mach-lookup", SANDBOX_CHECK_NO_REPORT | SANDBOX_FILTER_LOCAL_NAME,
                      endpoint->serviceName);
    if (result != 0)
      return result;
  }
  return resolvedLookUpFunction()(bm::platform::taskBootstrapPort().get(), endpoint->serviceName,
                                  &endpoint->servicePort);
}

} // namespace

extern "C" {

kern_return_t sendServiceMessage(ServiceEndpoint *endpoint, int32_t messageId, const void *bytes,
                                 uint32_t length) {
  bm::objc::checkMainThread("the service endpoints");
  const bool outOfLine = length > kMaxInlinePayload;
  // Inline: the bytes and a zero fill, rounded to four, never below the smallest message.
  const mach_msg_size_t size =
      outOfLine ? kServiceMessageMinSize : (kServiceMessageMinSize + length + 3) & ~3u;
  ServiceMessage message;
  std::memset(&message, 0, size);
  message.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0);
  message.header.msgh_size = size;
  message.header.msgh_id = messageId;
  if (outOfLine) {
    message.header.msgh_bits |= MACH_MSGH_BITS_COMPLEX;
    message.body.msgh_descriptor_count = 1;
    message.descriptor.address = const_cast<void *>(bytes);
    message.descriptor.deallocate = 0;
    message.descriptor.copy = MACH_MSG_VIRTUAL_COPY;
    message.descriptor.type = MACH_MSG_OOL_DESCRIPTOR;
    message.descriptor.size = length;
  } else if (length > 0) {
    message.inlineLength = length;
    std::memcpy(message.inlineBytes, bytes, length);
  }

  for (;;) {
    if (endpoint->servicePort == MACH_PORT_NULL) {
      if (kern_return_t found = lookUp(endpoint); found != KERN_SUCCESS)
        return found;
    }
    message.header.msgh_remote_port = endpoint->servicePort;
    // A service that this thread serves itself (SpringBoard's lock news before iOS 6) cannot
    // make room in its queue while the thread waits for room: when its queue is full, the
    // waiting messages are served here first, in order, and the send is made again.
    const bool servedHere = servesOnThisThread(endpoint->serviceName);
    const mach_msg_return_t sent =
        mach_msg(&message.header, servedHere ? MACH_SEND_MSG | MACH_SEND_TIMEOUT : MACH_SEND_MSG,
                 size, 0, MACH_PORT_NULL, MACH_MSG_TIMEOUT_NONE, MACH_PORT_NULL);
    if (servedHere && sent == MACH_SEND_TIMED_OUT && serveWaitingMessages(endpoint->serviceName))
      continue;
    if (sent != MACH_SEND_INVALID_DEST)
      return sent;
    // The service is gone: forget its right and find it again.
    mach_port_deallocate(mach_task_self(), message.header.msgh_remote_port);
    endpoint->servicePort = MACH_PORT_NULL;
  }
}

void sendEmptyReply(mach_port_t replyPort) {
  if (replyPort == MACH_PORT_NULL)
    return;
  // Given back when the reply cannot be sent.
  bm::platform::SendOnceRight right(replyPort);
  ServiceMessage reply;
  std::memset(&reply, 0, kServiceMessageMinSize);
  reply.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND_ONCE, 0);
  reply.header.msgh_size = kServiceMessageMinSize;
  reply.header.msgh_remote_port = replyPort;
  if (mach_msg(&reply.header, MACH_SEND_MSG, kServiceMessageMinSize, 0, MACH_PORT_NULL,
               MACH_MSG_TIMEOUT_NONE, MACH_PORT_NULL) == MACH_MSG_SUCCESS)
    (void)right.release(); // moved to the receiver
}

} // extern "C"
