#include "senders.h"

#include "objc/bridge.h"

#include <bsm/libbsm.h>
#include <libproc.h>

#include <cstring>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

constexpr const char *kSpringBoardExecutable =
    "/System/Library/CoreServices/SpringBoard.app/SpringBoard";

// The bundle identifier of the application SpringBoard runs under the pid, or nil.
id applicationIdentifier(pid_t pid) {
  if (pid <= 0)
    return nil;
  id controller = send<id>(objc_getClass("SBApplicationController"), "sharedInstance"_sel);
  if (!responds(controller, "applicationWithPid:"_sel))
    return nil;
  id identifier =
      send<id>(send<id>(controller, "applicationWithPid:"_sel, int(pid)), "bundleIdentifier"_sel);
  return isKindOf(identifier, "NSString"_cls) ? identifier : nil;
}

bool isBrowser(id identifier) {
  for (const char *browser : {"com.apple.mobilesafari", "com.google.chrome.ios"})
    if (send<BOOL>(identifier, "isEqualToString:"_sel, nsstring(browser)))
      return true;
  return false;
}

} // namespace

pid_t messageSenderPid(const mach_msg_header_t *message, size_t size) {
  // The trailer lies behind the message, at its size rounded to four bytes.
  if (!message || size < sizeof(mach_msg_header_t) || message->msgh_size != size)
    return 0;
  mach_msg_audit_trailer_t trailer;
  std::memcpy(&trailer, reinterpret_cast<const char *>(message) + round_msg(size), sizeof trailer);
  if (trailer.msgh_trailer_type != MACH_MSG_TRAILER_FORMAT_0 ||
      trailer.msgh_trailer_size < sizeof(mach_msg_audit_trailer_t))
    return 0;
  return audit_token_to_pid(trailer.msgh_audit);
}

bool isSpringBoardProcess(pid_t pid) {
  char path[PROC_PIDPATHINFO_MAXSIZE];
  return pid > 0 && proc_pidpath(pid, path, sizeof path) > 0 &&
         std::strcmp(path, kSpringBoardExecutable) == 0;
}

id browserOfSender(pid_t sender) {
  id identifier = applicationIdentifier(sender);
  return identifier && isBrowser(identifier) ? identifier : nil;
}

bool isRequestOf(id request, id browser) {
  if (!browser || !isKindOf(request, "NSDictionary"_cls))
    return false;
  id named = send<id>(request, "objectForKey:"_sel, nsstring("bundleIdentifier"));
  return isKindOf(named, "NSString"_cls) && send<BOOL>(named, "isEqualToString:"_sel, browser);
}
