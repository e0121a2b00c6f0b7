// A process that load_deviced starts many of: it holds PORTS ports (receive and send rights),
// names the first "bm.load.holder.INDEX", answers every message sent there that carries a reply
// port, and reports "load.ping holder=INDEX" on the timeline for every "bm.load.ping" posted.
// It also observes QUIET names of its own that nobody posts, as a process observes news that
// never comes.
//
//   load_holder INDEX PORTS QUIET      (with BM_DEVICE_ROOT naming the device)
#include "bm/device_folder.h"
#include "bm/process.h"
#include "bm/timeline.h"
#include "objc/bridge.h"

#include "bm/owners.h"
#include <CoreFoundation/CoreFoundation.h>
#include <mach/mach.h>

#include <servers/bootstrap.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/prctl.h>
#include <thread>
#include <vector>

namespace {

std::string index;

void pinged(CFNotificationCenterRef, void *, CFStringRef, const void *, CFDictionaryRef) {
  bm::platform::reportEvent("load.ping", {{"holder", index}});
}

// Answers each message on port that has a reply port, with the message's id plus 100.
void answer(mach_port_t port) {
  union {
    mach_msg_header_t header;
    uint8_t bytes[1024];
  } message;
  for (;;) {
    // Nothing to receive from any more: the device has ended, and the holder with it.
    if (mach_msg(&message.header, MACH_RCV_MSG, 0, sizeof message, port, 0, MACH_PORT_NULL) !=
        KERN_SUCCESS)
      std::_Exit(0);
    if (!message.header.msgh_remote_port)
      continue;
    mach_msg_header_t reply{MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND_ONCE, 0),
                            sizeof(mach_msg_header_t),
                            message.header.msgh_remote_port,
                            0,
                            0,
                            message.header.msgh_id + 100};
    mach_msg(&reply, MACH_SEND_MSG, reply.msgh_size, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL);
  }
}

} // namespace

int main(int argc, char **argv, char **envp) {
  if (argc != 4)
    return 2;
  // Never outlives the run that started it, however that run ends.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  bm::platform::startPlatformProcess(argc, argv, envp);
  bm::objc::AutoreleasePool pool;
  if (const char *root = std::getenv(bm::platform::kDeviceRootVariable))
    bm::platform::setDeviceRoot(root);
  index = argv[1];
  std::vector<mach_port_t> ports(std::max(1, std::atoi(argv[2])));
  for (mach_port_t &port : ports)
    if (mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port) != KERN_SUCCESS ||
        mach_port_insert_right(mach_task_self(), port, port, MACH_MSG_TYPE_MAKE_SEND) !=
            KERN_SUCCESS)
      return 1;
  CFNotificationCenterAddObserver(CFNotificationCenterGetDarwinNotifyCenter(), nullptr, pinged,
                                  CFSTR("bm.load.ping"), nullptr,
                                  CFNotificationSuspensionBehaviorDeliverImmediately);
  for (int i = std::atoi(argv[3]); i > 0; --i)
    CFNotificationCenterAddObserver(CFNotificationCenterGetDarwinNotifyCenter(), nullptr, pinged,
                                    reinterpret_cast<CFStringRef>(bm::objc::nsstring(
                                        "bm.load.quiet." + index + "." + std::to_string(i))),
                                    nullptr, CFNotificationSuspensionBehaviorDeliverImmediately);
  std::thread(answer, ports[0]).detach();
  // The name comes last: once it can be looked up, the holder is ready.
  if (bootstrap_register(bm::platform::taskBootstrapPort().get(),
                         ("bm.load.holder." + index).c_str(), ports[0]) != KERN_SUCCESS)
    return 1;
  using namespace bm::objc;
  for (;;) {
    AutoreleasePool turn;
    send(send<id>(objc_getClass("NSRunLoop"), selector<"currentRunLoop">()),
         selector<"runUntilDate:">(),
         send<id>(objc_getClass("NSDate"), selector<"dateWithTimeIntervalSinceNow:">(), 1.0));
  }
}
