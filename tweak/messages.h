// One-way Mach messages to the system's two named services.
#pragma once

#include <mach/mach.h>

#include <cstddef>
#include <cstdint>

extern "C" {

// A named service as a sender sees it: its bootstrap name and the cached send right. The
// endpoints belong to the main thread, where every message of the library is sent (the lock
// news, the browsers' banner requests); debug builds check each send.
struct ServiceEndpoint {
  mach_port_t servicePort; // 0 until a look-up succeeded, and again after the right died
  name_t serviceName;
};

// "Brightmantle.backboardd": the lock news for the owner of the process assertions.
extern ServiceEndpoint backboarddEndpoint;
// "Brightmantle.datasource": the browsers' banner requests for SpringBoard.
extern ServiceEndpoint datasourceEndpoint;

enum : mach_msg_id_t {
  MessageIdBanner = 0,
  MessageIdUnlocked = 1,
  MessageIdLockTimeout = 2,
};

// The largest payload carried inside a message; longer ones travel out of line.
inline constexpr uint32_t kMaxInlinePayload = 4096;
// Room behind the inline length: the largest payload plus the zero fill.
inline constexpr uint32_t kInlineRoom = kMaxInlinePayload + 12;

#pragma pack(push, 4)
// One message as it travels: a header, a body, then either the inline length and bytes or one
// out-of-line descriptor. At least 44 bytes, at most 4140.
struct ServiceMessage {
  mach_msg_header_t header;
  mach_msg_body_t body;
  union {
    struct {
      uint32_t inlineLength;
      uint8_t inlineBytes[kInlineRoom];
    };
    mach_msg_ool_descriptor_t descriptor;
  };
};
#pragma pack(pop)
// The smallest message: a header, a body and one descriptor's room.
inline constexpr mach_msg_size_t kServiceMessageMinSize =
    offsetof(ServiceMessage, descriptor) + sizeof(mach_msg_ool_descriptor_t);
// The layout that senders and the service's handler read byte by byte.
static_assert(offsetof(ServiceMessage, body) == 24 &&
              offsetof(ServiceMessage, inlineLength) == 28 &&
              offsetof(ServiceMessage, inlineBytes) == 32 &&
              offsetof(ServiceMessage, descriptor) == 28 && kServiceMessageMinSize == 44);
static_assert(sizeof(ServiceMessage) == kServiceMessageMinSize + kMaxInlinePayload);

// Sends one message with an optional payload (bytes may be null when length is 0), looking the
// service up when the endpoint has no right yet and again when its right has died. Answers 0 when
// the message was queued at the service, otherwise the first error of the sandbox check, the
// look-up or the send.
kern_return_t sendServiceMessage(ServiceEndpoint *endpoint, int32_t messageId, const void *bytes,
                                 uint32_t length);

// Answers a received message with an empty 44-byte message on its reply port; nothing for port
// 0. A reply that cannot be sent gives the send-once right back.
void sendEmptyReply(mach_port_t replyPort);

} // extern "C"
