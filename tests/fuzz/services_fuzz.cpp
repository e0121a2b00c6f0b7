// The message services' handler under any message: the bytes of one received message, as
// SpringBoard's run loop hands it to handleServiceMessage, in a process with SpringBoard's classes
// and the real Brightmantle object, so that decoding and banner building both run.
//
// Input: one byte naming the sender (0: Safari, 1: Chrome, 2: a pid no application has, 3: no
// audit trailer; the rest modulo 4), a little-endian 16-bit length L, then L bytes of message
// (header, body, descriptors or inline length and bytes), then the bytes of the out-of-line
// regions. Each out-of-line descriptor that names an address gets a region of its size (at most
// 1 MiB) mapped here with vm_allocate and filled from the region bytes in turn, as the kernel maps
// a region into the receiver; the handler gives each back. The message arrives with the audit
// trailer the run loop asks for behind it, naming the sender's pid, as the kernel writes it.
#include "bm/foundation.h"
#include "bm/preferences.h"
#include "bm/process.h"
#include "objc/bridge.h"
#include "springboard/classes.h"
#include "tweak/messages.h"
#include "tweak/services.h"
#include "tweak/settings.h"

#include <CoreFoundation/CoreFoundation.h>
#include <mach/mach.h>

#include <algorithm>
#include <cstring>
#include <vector>

extern char **environ;

namespace {

constexpr size_t kMaxMessage = 64 * 1024; // the largest message the kernel delivers
constexpr uint32_t kMaxRegion = 1024 * 1024;
// The browsers' processes, as SpringBoard knows them.
constexpr pid_t kSafariPid = 4101;
constexpr pid_t kChromePid = 4102;
constexpr pid_t kStrangerPid = 4103;

// An application record that SpringBoard runs under the pid.
void addRunningApplication(const char *bundleIdentifier, const char *name, pid_t pid) {
  using namespace bm::objc;
  id record = send<id>(send<id>(objc_getClass("SBApplication"), selector<"alloc">()),
                       selector<"initWithBundleIdentifier:displayName:">(),
                       nsstring(bundleIdentifier), nsstring(name));
  send(record, selector<"setPid:">(), pid);
  send(send<id>(objc_getClass("SBApplicationController"), selector<"sharedInstance">()),
       selector<"addApplication:">(), record);
  send(record, selector<"release">());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  bm::platform::startPlatformProcess(*argc, *argv, environ);
  // What the set-up autoreleases (its log lines among it) is given back here.
  bm::objc::AutoreleasePool pool;
  // iOS 7: banners go through _queueBulletin:.
  kCFCoreFoundationVersionNumber = kCFCoreFoundationVersionNumber_iOS_7_0;
  bm::hosts::springboard::registerClasses();
  registerServiceClasses();
  createBrightmantle();
  addRunningApplication("com.apple.mobilesafari", "Safari", kSafariPid);
  addRunningApplication("com.google.chrome.ios", "Chrome", kChromePid);
  loadSettings();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3)
    return 0;
  const int sender = data[0] % 4;
  data += 1;
  size -= 1;
  const size_t declared = data[0] | size_t(data[1]) << 8;
  const size_t length = std::min(declared, size - 2);
  const uint8_t *regionBytes = data + 2 + length;
  size_t regionLeft = size - 2 - length;

  // What arrives: at least a header, a multiple of four bytes, at most the largest message, with
  // the trailer behind it.
  static std::vector<uint8_t> buffer(kMaxMessage + MAX_TRAILER_SIZE);
  std::fill(buffer.begin(), buffer.end(), 0);
  std::memcpy(buffer.data(), data + 2, std::min(length, kMaxMessage));
  const size_t received = std::clamp((std::min(length, kMaxMessage) + 3) & ~size_t(3),
                                     sizeof(mach_msg_header_t), kMaxMessage);
  auto *message = reinterpret_cast<ServiceMessage *>(buffer.data());
  message->header.msgh_size = mach_msg_size_t(received);
  if (sender != 3) {
    mach_msg_audit_trailer_t trailer{};
    trailer.msgh_trailer_type = MACH_MSG_TRAILER_FORMAT_0;
    trailer.msgh_trailer_size = sizeof trailer;
    trailer.msgh_audit.val[5] = uint32_t(sender == 0   ? kSafariPid
                                         : sender == 1 ? kChromePid
                                                       : kStrangerPid);
    std::memcpy(buffer.data() + received, &trailer, sizeof trailer);
  }

  // The regions the kernel mapped for the descriptors that arrived.
  if ((message->header.msgh_bits & MACH_MSGH_BITS_COMPLEX) &&
      received >= offsetof(ServiceMessage, descriptor)) {
    const size_t room =
        (received - offsetof(ServiceMessage, descriptor)) / sizeof(mach_msg_ool_descriptor_t);
    auto *descriptors = &message->descriptor;
    for (size_t i = 0; i < std::min<size_t>(room, message->body.msgh_descriptor_count); ++i) {
      mach_msg_ool_descriptor_t &region = descriptors[i];
      if (region.type != MACH_MSG_OOL_DESCRIPTOR)
        continue;
      if (!region.address || region.size == 0) {
        region.address = nullptr;
        continue;
      }
      region.size = std::min(region.size, kMaxRegion);
      vm_address_t address = 0;
      if (vm_allocate(mach_task_self(), &address, region.size, VM_FLAGS_ANYWHERE) != KERN_SUCCESS) {
        region.address = nullptr;
        continue;
      }
      const size_t filled = std::min<size_t>(region.size, regionLeft);
      std::memcpy(reinterpret_cast<void *>(address), regionBytes, filled);
      regionBytes += filled;
      regionLeft -= filled;
      region.address = reinterpret_cast<void *>(address);
    }
  }

  bm::objc::AutoreleasePool pool;
  handleServiceMessage(nullptr, message, CFIndex(received), nullptr);
  return 0;
}
