// CFMachPort and its run-loop source. deviced tells a watcher connection of every message queued
// on the port; the run loop watches that connection and, when it is readable, takes the waiting
// messages one by one and runs the callback for each.
#include <CoreFoundation/CoreFoundation.h>
#include <mach/mach.h>

#include "deviced_client.h"
#include "objc/bridge.h"

#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

using namespace bm::objc;
using namespace bm::platform;

namespace {

struct PortState {
  mach_port_t port = 0;
  CFMachPortCallBack callout = nullptr;
  CFMachPortContext context{};
  ~PortState() {
    if (context.release && context.info)
      context.release(context.info);
  }
};

struct SourceState {
  id port = nullptr; // the CFMachPort, retained
  int watcher = -1;
  bool scheduled = false; // on a run loop, which holds a reference to the source
  std::vector<uint8_t> buffer = std::vector<uint8_t>(bm::wire::kMaxMessageSize + MAX_TRAILER_SIZE);
  ~SourceState() {
    if (watcher >= 0)
      ::close(watcher);
    send(port, selector<"release">());
  }
};

State<PortState> portState;
State<SourceState> sourceState;

constexpr int kReadableDescriptor = 0; // ET_RDESC

// Runs the callback for every message waiting on the port.
void drain(id source) {
  SourceState &state = sourceState.of(source);
  if (!deviced_client::drainNotices(state.watcher)) {
    // deviced is gone: stop watching rather than spin on a dead connection.
    id runLoop = send<id>(objc_getClass("NSRunLoop"), selector<"currentRunLoop">());
    send(runLoop, selector<"removeEvent:type:forMode:all:">(),
         reinterpret_cast<void *>(static_cast<intptr_t>(state.watcher)), kReadableDescriptor,
         toID(NSDefaultRunLoopMode), YES);
    return;
  }
  PortState &port = portState.of(state.port);
  std::vector<uint8_t> &buffer = state.buffer;
  auto *header = reinterpret_cast<mach_msg_header_t *>(buffer.data());
  // As the platform's run loop does, every message is received with its audit trailer behind it,
  // so that a callback can tell who sent it.
  constexpr mach_msg_option_t kReceive = MACH_RCV_MSG | MACH_RCV_TIMEOUT |
                                         MACH_RCV_TRAILER_TYPE(MACH_MSG_TRAILER_FORMAT_0) |
                                         MACH_RCV_TRAILER_ELEMENTS(MACH_RCV_TRAILER_AUDIT);
  for (;;) {
    AutoreleasePool pool;
    if (mach_msg(header, kReceive, 0, buffer.size(), port.port, 0, MACH_PORT_NULL) !=
        MACH_MSG_SUCCESS)
      return;
    port.callout(reinterpret_cast<CFMachPortRef>(state.port), header, header->msgh_size,
                 port.context.info);
  }
}

void receivedEvent(id self, SEL, void *, int, void *, id) { drain(self); }

Class portClass() {
  static const Class cls = [] {
    ClassBuilder builder("__NSCFMachPort", objc_getClass("NSObject"));
    builder.state(portState);
    return builder.registerClass();
  }();
  return cls;
}

Class sourceClass() {
  static const Class cls = [] {
    ClassBuilder builder("__NSCFRunLoopSource", objc_getClass("NSObject"));
    builder.method("receivedEvent:type:extra:forMode:", "v@:^vi^v@", receivedEvent)
        .state(sourceState);
    return builder.registerClass();
  }();
  return cls;
}

} // namespace

extern "C" {

CFMachPortRef CFMachPortCreate(CFAllocatorRef, CFMachPortCallBack callout,
                               CFMachPortContext *context, Boolean *shouldFreeInfo) {
  if (shouldFreeInfo)
    *shouldFreeInfo = false;
  mach_port_t name = 0;
  if (!callout || mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &name) ||
      mach_port_insert_right(mach_task_self(), name, name, MACH_MSG_TYPE_MAKE_SEND))
    return nullptr;
  id port = send<id>(send<id>(portClass(), selector<"alloc">()), selector<"init">());
  PortState &state = portState.of(port);
  state.port = name;
  state.callout = callout;
  if (context) {
    state.context = *context;
    if (context->retain && context->info)
      state.context.info = const_cast<void *>(context->retain(context->info));
  }
  return reinterpret_cast<CFMachPortRef>(port);
}

uint32_t CFMachPortGetPort(CFMachPortRef port) {
  id object = toID(port);
  return object && object_getClass(object) == portClass() ? portState.of(object).port : 0;
}

CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef, CFMachPortRef port, CFIndex) {
  id object = toID(port);
  if (!object || object_getClass(object) != portClass())
    return nullptr;
  id source = send<id>(send<id>(sourceClass(), selector<"alloc">()), selector<"init">());
  sourceState.of(source).port = send<id>(object, selector<"retain">());
  return reinterpret_cast<CFRunLoopSourceRef>(source);
}

void CFRunLoopAddSource(CFRunLoopRef runLoop, CFRunLoopSourceRef source, CFStringRef mode) {
  id object = toID(source);
  if (!runLoop || !object || object_getClass(object) != sourceClass())
    return;
  SourceState &state = sourceState.of(object);
  if (state.watcher < 0) {
    state.watcher = deviced_client::openWatcher();
    bm::wire::NameRequest request{};
    request.header = {bm::wire::Op::Watch, sizeof request};
    request.port = portState.of(state.port).port;
    if (state.watcher < 0 ||
        deviced_client::callOn(state.watcher, &request, sizeof request).result) {
      if (state.watcher >= 0)
        ::close(state.watcher);
      state.watcher = -1;
      return;
    }
  }
  // The run loop's default mode is where a common-modes source is served.
  CFStringRef runMode = CFEqual(mode, NSRunLoopCommonModes) ? NSDefaultRunLoopMode : mode;
  // A run loop retains the sources it serves, as the platform's does; it never lets go of them
  // here, since nothing removes a source from its run loop.
  if (!std::exchange(state.scheduled, true))
    CFRetain(source);
  send(toID(runLoop), selector<"addEvent:type:watcher:forMode:">(),
       reinterpret_cast<void *>(static_cast<intptr_t>(state.watcher)), kReadableDescriptor, object,
       toID(runMode));
}

} // extern "C"
