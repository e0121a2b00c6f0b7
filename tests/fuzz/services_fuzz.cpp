// The message services' handler under any message: the bytes of one received message, as
// SpringBoard's run loop hands it to handleServiceMessage, in a process with SpringBoard's classes
// and the real Brightmantle object, so that decoding and banner building both run.
//
// Input: a little-endian 16-bit length L, then L bytes of message (header, body, descriptors or
// inline length and bytes), then the bytes of the out-of-line regions. Each out-of-line
// descriptor that names an address gets a region of its size (at most 1 MiB) mapped here with
// vm_allocate and filled from the region bytes in turn, as the kernel maps a region into the
// receiver; the handler gives each back.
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

constexpr size_t kReceiveBuffer = 64 * 1024; // the run loop's receive buffer
constexpr uint32_t kMaxRegion = 1024 * 1024;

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
  loadSettings();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2)
    return 0;
  const size_t declared = data[0] | size_t(data[1]) << 8;
  const size_t length = std::min(declared, size - 2);
  const uint8_t *regionBytes = data + 2 + length;
  size_t regionLeft = size - 2 - length;

  // What arrives: at least a header, a multiple of four bytes, within the receive buffer.
  static std::vector<uint8_t> buffer(kReceiveBuffer);
  std::fill(buffer.begin(), buffer.end(), 0);
  std::memcpy(buffer.data(), data + 2, std::min(length, kReceiveBuffer));
  const size_t received = std::clamp((std::min(length, kReceiveBuffer) + 3) & ~size_t(3),
                                     sizeof(mach_msg_header_t), kReceiveBuffer);
  auto *message = reinterpret_cast<ServiceMessage *>(buffer.data());
  message->header.msgh_size = mach_msg_size_t(received);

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
