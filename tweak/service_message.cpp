/*
 * Finds the payload of a received message and frees the out-of-line memory that came with it. An
 * out-of-line payload points into that memory, so it must be used before releaseRegions runs.
 */
#include "service_message.h"

#include <mach/mach.h>

#include <algorithm>
#include <cstddef>

namespace {

// The out-of-line regions of a message, as the platform delivered them: only a complex message
// carries them, and only descriptors that lie within the received bytes count.
struct Regions {
  mach_msg_ool_descriptor_t *first;
  uint32_t count;
};

Regions regionsOf(ServiceMessage *message, CFIndex size) {
  if (size < CFIndex(offsetof(ServiceMessage, descriptor)) ||
      !(message->header.msgh_bits & MACH_MSGH_BITS_COMPLEX))
    return {nullptr, 0};
  // The count in the message is capped by what arrived: 44 bytes have room for (44 - 28) / 16 = 1
  // descriptor, even if the body claims 5.
  const uint64_t room =
      (uint64_t(size) - offsetof(ServiceMessage, descriptor)) / sizeof(mach_msg_ool_descriptor_t);
  return {&message->descriptor,
          uint32_t(std::min<uint64_t>(message->body.msgh_descriptor_count, room))};
}

} // namespace

// An empty inline payload still answers true, with null bytes. The inline length is cut to the
// bytes received: 100 claimed in a 44-byte message gives 44 - 32 = 12.
bool locatePayload(ServiceMessage *message, CFIndex size, const uint8_t **bytes, uint32_t *length) {
  if (message->body.msgh_descriptor_count != 0) {
    const Regions regions = regionsOf(message, size);
    if (regions.count == 0 || regions.first->type != MACH_MSG_OOL_DESCRIPTOR)
      return false;
    *bytes = static_cast<const uint8_t *>(regions.first->address);
    *length = *bytes ? regions.first->size : 0;
    return true;
  }
  *length = std::min<uint64_t>(
      {message->inlineLength, kInlineRoom, uint64_t(size) - offsetof(ServiceMessage, inlineBytes)});
  *bytes = *length ? message->inlineBytes : nullptr;
  return true;
}

void releaseRegions(ServiceMessage *message, CFIndex size) {
  const Regions regions = regionsOf(message, size);
  for (uint32_t i = 0; i < regions.count; ++i) {
    const mach_msg_ool_descriptor_t &region = regions.first[i];
    if (region.type == MACH_MSG_OOL_DESCRIPTOR && region.address)
      vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(region.address), region.size);
  }
  // With the count at zero, a second call finds no regions and frees nothing twice.
  if (size >= CFIndex(offsetof(ServiceMessage, inlineLength)))
    message->body.msgh_descriptor_count = 0;
}
