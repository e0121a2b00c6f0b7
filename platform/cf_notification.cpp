// The Darwin notification centre: one port per process on the main run loop hears every name the
// process observes; deviced sends it one message per name until the process has taken it.
#include <CoreFoundation/CoreFoundation.h>
#include <mach/mach.h>

#include "bm/owners.h"
#include "deviced_client.h"
#include "objc/bridge.h"

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using namespace bm::objc;
using namespace bm::platform;

// Nothing reads the field: the address of the one instance serves as the handle that callers pass
// back.
struct __CFNotificationCenter {
  int unused;
};

namespace {

struct Observer {
  const void *observer;
  CFNotificationCallback callBack;
  std::string name;
};

// The mutex guards port, observers and observedNames. A name stands once in observedNames but may
// stand many times in observers.
struct DarwinCenter {
  __CFNotificationCenter object{};
  std::mutex mutex;
  CFMachPortRef port = nullptr;
  std::vector<Observer> observers;
  std::set<std::string> observedNames;
};

DarwinCenter &center() {
  static DarwinCenter *const shared = new DarwinCenter();
  return *shared;
}

// Matching observers are copied under the lock and called after it is released, because a callback
// may add an observer and so need the same mutex, which is not recursive.
void deliver(CFMachPortRef, void *msg, CFIndex size, void *) {
  auto *header = static_cast<mach_msg_header_t *>(msg);
  if (header->msgh_id != bm::wire::kNotificationMessageId ||
      size <= static_cast<CFIndex>(sizeof *header))
    return;
  const char *text = static_cast<const char *>(msg) + sizeof *header;
  // The text need not end in a null byte, as the search stops at the message's end. With a 24-byte
  // header and a size of 40, at most 16 bytes are read.
  const std::string name(text, strnlen(text, size - sizeof *header));
  DarwinCenter &shared = center();
  std::vector<Observer> matching;
  {
    std::lock_guard lock(shared.mutex);
    for (const Observer &observer : shared.observers)
      if (observer.name == name)
        matching.push_back(observer);
  }
  CFStringRef cfName = reinterpret_cast<CFStringRef>(nsstring(name));
  for (const Observer &observer : matching)
    observer.callBack(reinterpret_cast<CFNotificationCenterRef>(&shared.object),
                      const_cast<void *>(observer.observer), cfName, nullptr, nullptr);
}

} // namespace

extern "C" {

CFNotificationCenterRef CFNotificationCenterGetDarwinNotifyCenter(void) {
  return reinterpret_cast<CFNotificationCenterRef>(&center().object);
}

void CFNotificationCenterAddObserver(CFNotificationCenterRef centerRef, const void *observer,
                                     CFNotificationCallback callBack, CFStringRef name,
                                     const void *, CFNotificationSuspensionBehavior) {
  DarwinCenter &shared = center();
  if (centerRef != reinterpret_cast<CFNotificationCenterRef>(&shared.object) || !callBack || !name)
    return;
  const std::string text = utf8(toID(name));
  std::lock_guard lock(shared.mutex);
  // The first valid call makes the port. If that fails nothing is recorded, so a later call tries
  // again.
  if (!shared.port) {
    shared.port = CFMachPortCreate(kCFAllocatorDefault, deliver, nullptr, nullptr);
    if (!shared.port)
      return;
    // This reference ends with the block; the run loop holds its own.
    const auto source = CFRef<CFRunLoopSourceRef>::adopt(
        CFMachPortCreateRunLoopSource(kCFAllocatorDefault, shared.port, 0));
    CFRunLoopAddSource(CFRunLoopGetMain(), source.get(), kCFRunLoopCommonModes);
  }
  // insert() reports true only for a new name, so a second observer of the same name sends deviced
  // no further request.
  if (shared.observedNames.insert(text).second)
    deviced_client::callWithName(bm::wire::Op::NotifyObserve, CFMachPortGetPort(shared.port), 0,
                                 text.c_str());
  // Duplicates are kept: an observer added twice for a name is called twice per message.
  shared.observers.push_back({observer, callBack, text});
}

// Observers in this process are not called from here either; they hear of a post through deviced
// and deliver().
void CFNotificationCenterPostNotification(CFNotificationCenterRef centerRef, CFStringRef name,
                                          const void *, CFDictionaryRef, Boolean) {
  if (centerRef != CFNotificationCenterGetDarwinNotifyCenter() || !name)
    return;
  deviced_client::callWithName(bm::wire::Op::NotifyPost, 0, 0, utf8(toID(name)).c_str());
}

} // extern "C"
