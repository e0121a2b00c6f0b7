// Owners of what CoreFoundation, Mach and WebCore hand out: each gives back what it holds exactly
// once, when it ends, also when an exception passes.
//
//   auto data = CFRef<CFDataRef>::adopt(CFDataCreate(...)); // +1 from a Create or Copy call
//   auto set = CFRef<CFSetRef>::retain(someSet);            // retained here
//   SendRight reply(message.port);                          // a right this code now holds
//   bootstrap_look_up(taskBootstrapPort().get(), ...);      // the bootstrap port, given back
//   WebThreadLockGuard lock;                                 // held until the end of the scope
//
// CFRef is Ref's template: whether a holder adopts or retains is stated where it is made.
#pragma once

#include "objc/ref.h"

#include <CoreFoundation/CoreFoundation.h>
#include <WebCore/WebCoreThread.h>
#include <mach/mach.h>

#include <type_traits>
#include <utility>

namespace bm::platform {

// CoreFoundation objects: CFRetain and CFRelease (never given a null: CFRelease(NULL) crashes on
// the platform, and Reference never passes one).
struct CFCounting {
  static void retain(CFTypeRef object) { CFRetain(object); }
  static void release(CFTypeRef object) { CFRelease(object); }
};

// One reference to a CoreFoundation object, with Ref's interface; CFRelease when it ends.
template <class T> using CFRef = objc::Reference<T, CFCounting>;

// A Mach right held in this task's name space and given back when the holder ends. Right is
// MACH_PORT_RIGHT_SEND (mach_port_deallocate: one user reference less), MACH_PORT_RIGHT_SEND_ONCE
// (the send-once right is destroyed, and its receiver told) or MACH_PORT_RIGHT_RECEIVE (the port
// dies: its queued messages are dropped and its senders hold dead names). A right that was moved
// on (sent with a MOVE disposition) must be handed out with release() first.
template <mach_port_right_t Right> class PortRight {
public:
  PortRight() = default;
  explicit PortRight(mach_port_t name) : name_(name) {}
  PortRight(const PortRight &) = delete;
  PortRight &operator=(const PortRight &) = delete;
  PortRight(PortRight &&other) noexcept : name_(std::exchange(other.name_, MACH_PORT_NULL)) {}
  PortRight &operator=(PortRight &&other) noexcept {
    std::swap(name_, other.name_);
    return *this;
  }
  ~PortRight() {
    if (name_ == MACH_PORT_NULL)
      return;
    if constexpr (Right == MACH_PORT_RIGHT_SEND)
      mach_port_deallocate(mach_task_self(), name_);
    else
      mach_port_mod_refs(mach_task_self(), name_, Right, -1);
  }

  mach_port_t get() const { return name_; }
  explicit operator bool() const { return name_ != MACH_PORT_NULL; }
  // The right is no longer this holder's to give back (it was moved on, or kept elsewhere).
  [[nodiscard]] mach_port_t release() { return std::exchange(name_, MACH_PORT_NULL); }

private:
  mach_port_t name_ = MACH_PORT_NULL;
};

using SendRight = PortRight<MACH_PORT_RIGHT_SEND>;
using SendOnceRight = PortRight<MACH_PORT_RIGHT_SEND_ONCE>;
using ReceiveRight = PortRight<MACH_PORT_RIGHT_RECEIVE>;

// This task's bootstrap port as a send right of the holder's own: each task_get_special_port adds
// a user reference to the task's right, given back when the holder ends. Empty when the task has
// no bootstrap port.
inline SendRight taskBootstrapPort() {
  mach_port_t port = MACH_PORT_NULL;
  if (task_get_special_port(mach_task_self(), TASK_BOOTSTRAP_PORT, &port) != KERN_SUCCESS)
    return SendRight();
  return SendRight(port);
}

// WebCore's web thread lock, held for the life of the guard.
class WebThreadLockGuard {
public:
  WebThreadLockGuard() { WebThreadLock(); }
  WebThreadLockGuard(const WebThreadLockGuard &) = delete;
  WebThreadLockGuard &operator=(const WebThreadLockGuard &) = delete;
  ~WebThreadLockGuard() { WebThreadUnlock(); }
};

} // namespace bm::platform
