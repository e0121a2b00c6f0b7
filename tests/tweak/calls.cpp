/*
 * Defines functions under the platform's own names that note a call and pass it on to the next
 * definition, found once through dlsym and then kept in a static. The notes gather in one
 * PlatformCalls, reached through a RecordedCalls that holds a shared lock as long as it lives.
 * Tests read and clear the notes through the same type, so they must not keep one while waiting
 * for another thread's recorded call.
 */
#include "calls.h"

#include <CoreFoundation/CoreFoundation.h>
#include <sandbox.h>
#include <servers/bootstrap.h>

#include <cstdarg>
#include <cstring>
#include <dlfcn.h>

namespace bm::test {

namespace {
// Recursive, so a thread that holds a RecordedCalls can still make a recorded call without
// deadlock.
std::recursive_mutex &callsLock() {
  static std::recursive_mutex lock;
  return lock;
}

template <class F> F *platformFunction(const char *name) {
  // RTLD_NEXT starts after the image that asks; a search from the start could return the
  // definition here, which would then call itself without end.
  return reinterpret_cast<F *>(dlsym(RTLD_NEXT, name));
}
} // namespace

mach_msg_header_t SentMessage::header() const {
  mach_msg_header_t header{};
  // A capture shorter than the header fills what it can: 8 bytes set the first two 32-bit fields
  // and the rest stay zero.
  std::memcpy(&header, bytes.data(), std::min(bytes.size(), sizeof header));
  return header;
}

RecordedCalls::RecordedCalls() : guard_(callsLock()) {}

PlatformCalls &RecordedCalls::calls() {
  static PlatformCalls calls;
  return calls;
}

void clearRecordedCalls() {
  RecordedCalls recorded;
  // The forced answer is a setting, not a record, so it outlives the reset.
  const int answer = recorded->sandboxAnswer;
  *recorded.operator->() = PlatformCalls{};
  recorded->sandboxAnswer = answer;
}

} // namespace bm::test

using bm::test::RecordedCalls;

extern "C" {

mach_msg_return_t mach_msg(mach_msg_header_t *msg, mach_msg_option_t option,
                           mach_msg_size_t sendSize, mach_msg_size_t receiveLimit,
                           mach_port_name_t receiveName, mach_msg_timeout_t timeout,
                           mach_port_name_t notify) {
  static auto platform = bm::test::platformFunction<decltype(mach_msg)>("mach_msg");
  std::vector<uint8_t> bytes;
  // Copied before the call, because a combined send and receive can write the reply over the same
  // buffer.
  if (option & MACH_SEND_MSG)
    bytes.assign(reinterpret_cast<uint8_t *>(msg), reinterpret_cast<uint8_t *>(msg) + sendSize);
  // No lock is held here, since a receive may block for long.
  const mach_msg_return_t result =
      platform(msg, option, sendSize, receiveLimit, receiveName, timeout, notify);
  if (option & MACH_SEND_MSG)
    RecordedCalls()->sent.push_back({std::move(bytes), result, std::chrono::steady_clock::now()});
  return result;
}

kern_return_t bootstrap_look_up(mach_port_t bootstrapPort, const char *name, mach_port_t *port) {
  static auto platform =
      bm::test::platformFunction<decltype(bootstrap_look_up)>("bootstrap_look_up");
  RecordedCalls()->lookUps.push_back(name ? name : "");
  return platform(bootstrapPort, name, port);
}

int sandbox_check(pid_t pid, const char *operation, int type, ...) {
  static auto platform = bm::test::platformFunction<decltype(sandbox_check)>("sandbox_check");
  va_list arguments;
  va_start(arguments, type);
  const char *name = va_arg(arguments, const char *);
  va_end(arguments);
  {
    // This scope ends before the platform is asked, so the lock covers just the note and the
    // forced answer.
    RecordedCalls recorded;
    recorded->sandboxChecks.push_back(name ? name : "");
    if (recorded->sandboxAnswer != -1)
      return recorded->sandboxAnswer;
  }
  return platform(pid, operation, type, name);
}

void *dlopen(const char *file, int mode) {
  static auto platform = bm::test::platformFunction<decltype(dlopen)>("dlopen");
  if (file && std::strstr(file, "librocketbootstrap.dylib"))
    RecordedCalls()->rocketBootstrapOpens++;
  return platform(file, mode);
}

kern_return_t vm_deallocate(vm_map_t task, vm_address_t address, vm_size_t size) {
  static auto platform = bm::test::platformFunction<decltype(vm_deallocate)>("vm_deallocate");
  RecordedCalls()->deallocations.push_back({address, size});
  return platform(task, address, size);
}

kern_return_t mach_port_mod_refs(ipc_space_t task, mach_port_name_t name, mach_port_right_t right,
                                 mach_port_delta_t delta) {
  static auto platform =
      bm::test::platformFunction<decltype(mach_port_mod_refs)>("mach_port_mod_refs");
  // Changes to other kinds of right pass through unrecorded.
  if (right == MACH_PORT_RIGHT_SEND_ONCE)
    RecordedCalls()->sendOnceReleases.push_back({name, delta});
  return platform(task, name, right, delta);
}

CFDataRef CFDataCreateWithBytesNoCopy(CFAllocatorRef allocator, const uint8_t *bytes,
                                      CFIndex length, CFAllocatorRef bytesDeallocator) {
  static auto platform = bm::test::platformFunction<decltype(CFDataCreateWithBytesNoCopy)>(
      "CFDataCreateWithBytesNoCopy");
  RecordedCalls()->wrappedLengths.push_back(length);
  return platform(allocator, bytes, length, bytesDeallocator);
}

} // extern "C"
