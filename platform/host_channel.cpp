#include "bm/host_channel.h"

#include <CoreFoundation/CoreFoundation.h>
#include <bsm/libbsm.h>
#include <servers/bootstrap.h>
#include <unistd.h>

#include "bm/owners.h"
#include "objc/bridge.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace bm::platform {

namespace {

struct HostWire {
  mach_msg_header_t header;
  mach_msg_body_t body;
  uint32_t length;
  char text[kHostTextLimit];
};

// The sender's pid from the audit trailer behind a received message of size bytes, which the run
// loop's port asks the kernel for; 0 when there is none.
pid_t senderOf(const void *msg, CFIndex size) {
  mach_msg_audit_trailer_t trailer;
  std::memcpy(&trailer, static_cast<const char *>(msg) + ((size_t(size) + 3) & ~size_t{3}),
              sizeof trailer);
  if (trailer.msgh_trailer_type != MACH_MSG_TRAILER_FORMAT_0 ||
      trailer.msgh_trailer_size < sizeof(mach_msg_audit_trailer_t))
    return 0;
  return audit_token_to_pid(trailer.msgh_audit);
}

void received(CFMachPortRef, void *msg, CFIndex size, void *info) {
  const auto *wire = static_cast<const HostWire *>(msg);
  if (size < CFIndex(offsetof(HostWire, text)))
    return;
  HostMessage message;
  message.id = wire->header.msgh_id;
  const size_t length =
      std::min<size_t>({wire->length, kHostTextLimit, size_t(size) - offsetof(HostWire, text)});
  message.text.assign(wire->text, length);
  message.port = wire->header.msgh_remote_port;
  message.sender = senderOf(msg, size);
  (*static_cast<HostHandler *>(info))(message);
}

// The services this process serves itself. A message to one of them is handed to its handler on
// the main run loop, after those sent before it, instead of going through its own port: the
// thread that would wait for room in that port's queue is the one that empties it.
struct SelfDelivery {
  std::mutex lock;
  std::map<std::string, HostHandler *> served;
  std::deque<std::pair<HostHandler *, HostMessage>> pending;
};

SelfDelivery &selfDelivery() {
  static auto *delivery = new SelfDelivery();
  return *delivery;
}

void deliverOne(id, SEL) {
  SelfDelivery &delivery = selfDelivery();
  std::pair<HostHandler *, HostMessage> next;
  {
    std::lock_guard<std::mutex> lock(delivery.lock);
    if (delivery.pending.empty())
      return;
    next = std::move(delivery.pending.front());
    delivery.pending.pop_front();
  }
  (*next.first)(next.second);
}

id deliverer() {
  static id const object = [] {
    using namespace bm::objc;
    Class cls = ClassBuilder("BMHostSelfDelivery", objc_getClass("NSObject"))
                    .method("deliverOne", "v@:", deliverOne)
                    .registerClass();
    return send<id>(send<id>(cls, selector<"alloc">()), selector<"init">());
  }();
  return object;
}

// Hands the message to this process's own handler for service; false when another process
// serves it.
bool deliverToSelf(const char *service, int32_t id, std::string_view text, mach_port_t withPort) {
  using namespace bm::objc;
  SelfDelivery &delivery = selfDelivery();
  {
    std::lock_guard<std::mutex> lock(delivery.lock);
    auto found = delivery.served.find(service);
    if (found == delivery.served.end())
      return false;
    HostMessage message;
    message.id = id;
    message.text.assign(text.substr(0, kHostTextLimit));
    message.sender = getpid();
    // The handler owns a send right to the port, as one that came with a message.
    if (withPort && mach_port_insert_right(mach_task_self(), withPort, withPort,
                                           MACH_MSG_TYPE_MAKE_SEND) == KERN_SUCCESS)
      message.port = withPort;
    delivery.pending.emplace_back(found->second, std::move(message));
  }
  send(deliverer(), selector<"performSelectorOnMainThread:withObject:waitUntilDone:">(),
       selector<"deliverOne">(), static_cast<::id>(nullptr), BOOL(NO));
  return true;
}

} // namespace

mach_port_t openHostPort(HostHandler handler) {
  // Each port and its handler live as long as the process.
  CFMachPortContext context{0, new HostHandler(std::move(handler)), nullptr, nullptr, nullptr};
  CFMachPortRef port = CFMachPortCreate(kCFAllocatorDefault, received, &context, nullptr);
  if (!port)
    return 0;
  // The run loop keeps the source, and the source the port.
  const auto source =
      CFRef<CFRunLoopSourceRef>::adopt(CFMachPortCreateRunLoopSource(nullptr, port, 0));
  CFRunLoopAddSource(CFRunLoopGetCurrent(), source.get(), kCFRunLoopCommonModes);
  return CFMachPortGetPort(port);
}

bool serveHostService(const char *name, HostHandler handler) {
  HostHandler forSelf = handler;
  const mach_port_t port = openHostPort(std::move(handler));
  if (!port || bootstrap_register(taskBootstrapPort().get(), name, port) != BOOTSTRAP_SUCCESS)
    return false;
  SelfDelivery &delivery = selfDelivery();
  std::lock_guard<std::mutex> lock(delivery.lock);
  // Each handler lives as long as the process.
  delivery.served[name] = new HostHandler(std::move(forSelf));
  return true;
}

kern_return_t sendHostMessageToPort(mach_port_t port, int32_t id, std::string_view text,
                                    mach_port_t withPort) {
  HostWire wire{};
  const uint32_t length = static_cast<uint32_t>(std::min(text.size(), kHostTextLimit));
  const mach_msg_size_t size = (offsetof(HostWire, text) + length + 3) & ~3u;
  wire.header.msgh_bits =
      MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, withPort ? MACH_MSG_TYPE_MAKE_SEND : 0);
  wire.header.msgh_size = size;
  wire.header.msgh_remote_port = port;
  wire.header.msgh_local_port = withPort;
  wire.header.msgh_id = id;
  wire.length = length;
  std::memcpy(wire.text, text.data(), length);
  return mach_msg(&wire.header, MACH_SEND_MSG | MACH_SEND_TIMEOUT, size, 0, MACH_PORT_NULL, 2000,
                  MACH_PORT_NULL);
}

kern_return_t sendHostMessage(const char *service, int32_t id, std::string_view text,
                              mach_port_t withPort) {
  if (deliverToSelf(service, id, text, withPort))
    return KERN_SUCCESS;
  mach_port_t port = 0;
  if (kern_return_t found = bootstrap_look_up(taskBootstrapPort().get(), service, &port);
      found != 0)
    return found;
  const SendRight lookedUp(port); // given back after the send
  return sendHostMessageToPort(port, id, text, withPort);
}

} // namespace bm::platform
