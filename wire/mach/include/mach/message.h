// The layout of a Mach message and its codes, with the 64-bit platform's names, layouts and
// values: what a sender writes, what deviced reads and routes, what a receiver finds.
#pragma once

#include <mach/kern_return.h>
#include <mach/port.h>

#include <cstddef>
#include <cstdint>

extern "C" {

typedef unsigned int mach_msg_bits_t;
typedef natural_t mach_msg_size_t;
typedef natural_t mach_msg_type_number_t;
typedef int mach_msg_id_t;
typedef int mach_msg_option_t;
typedef natural_t mach_msg_timeout_t;
typedef natural_t mach_msg_type_name_t;
typedef natural_t mach_msg_descriptor_type_t;
typedef natural_t mach_msg_copy_options_t;
typedef kern_return_t mach_msg_return_t;
typedef char name_t[128];

#define MACH_MSG_TYPE_MOVE_RECEIVE 16
#define MACH_MSG_TYPE_MOVE_SEND 17
#define MACH_MSG_TYPE_MOVE_SEND_ONCE 18
#define MACH_MSG_TYPE_COPY_SEND 19
#define MACH_MSG_TYPE_MAKE_SEND 20
#define MACH_MSG_TYPE_MAKE_SEND_ONCE 21
#define MACH_MSG_TYPE_PORT_SEND MACH_MSG_TYPE_MOVE_SEND
#define MACH_MSG_TYPE_PORT_SEND_ONCE MACH_MSG_TYPE_MOVE_SEND_ONCE

#define MACH_MSGH_BITS_REMOTE_MASK 0x0000001f
#define MACH_MSGH_BITS_LOCAL_MASK 0x00001f00
#define MACH_MSGH_BITS_COMPLEX 0x80000000U
#define MACH_MSGH_BITS(remote, local) ((remote) | ((local) << 8))
#define MACH_MSGH_BITS_REMOTE(bits) ((bits)&MACH_MSGH_BITS_REMOTE_MASK)
#define MACH_MSGH_BITS_LOCAL(bits) (((bits)&MACH_MSGH_BITS_LOCAL_MASK) >> 8)

#define MACH_MSG_OPTION_NONE 0x00000000
#define MACH_SEND_MSG 0x00000001
#define MACH_RCV_MSG 0x00000002
#define MACH_RCV_LARGE 0x00000004
#define MACH_SEND_TIMEOUT 0x00000010
#define MACH_RCV_TIMEOUT 0x00000100
#define MACH_MSG_TIMEOUT_NONE ((mach_msg_timeout_t)0)

#define MACH_MSG_SUCCESS 0x00000000
#define MACH_SEND_INVALID_DATA 0x10000002
#define MACH_SEND_INVALID_DEST 0x10000003
#define MACH_SEND_TIMED_OUT 0x10000004
#define MACH_SEND_MSG_TOO_SMALL 0x10000008
#define MACH_SEND_INVALID_REPLY 0x10000009
#define MACH_SEND_INVALID_RIGHT 0x1000000a
#define MACH_SEND_INVALID_MEMORY 0x1000000c
#define MACH_SEND_TOO_LARGE 0x1000000e
#define MACH_SEND_INVALID_TYPE 0x1000000f
#define MACH_SEND_INVALID_HEADER 0x10000010
#define MACH_RCV_INVALID_NAME 0x10004002
#define MACH_RCV_TIMED_OUT 0x10004003
#define MACH_RCV_TOO_LARGE 0x10004004
#define MACH_RCV_PORT_DIED 0x10004009
#define MACH_RCV_INVALID_TRAILER 0x1000400f

// The trailer a receive asks for: its format in bits 28 to 31 of the option, its elements in bits
// 24 to 27. The kernel always writes at least the minimal trailer behind the message (not counted
// in msgh_size), and the receive buffer must have room for the message and the trailer asked for.
#define MACH_RCV_TRAILER_TYPE(x) (((x)&0xf) << 28)
#define MACH_RCV_TRAILER_ELEMENTS(x) (((x)&0xf) << 24)
#define MACH_RCV_TRAILER_MASK ((0xf << 24))
#define GET_RCV_ELEMENTS(y) (((y) >> 24) & 0xf)
#define MACH_MSG_TRAILER_FORMAT_0 0
#define MACH_RCV_TRAILER_NULL 0
#define MACH_RCV_TRAILER_SEQNO 1
#define MACH_RCV_TRAILER_SENDER 2
#define MACH_RCV_TRAILER_AUDIT 3
#define MACH_RCV_TRAILER_CTX 4
#define MACH_RCV_TRAILER_AV 7
#define MACH_RCV_TRAILER_LABELS 8
#define MACH_MSG_TRAILER_MINIMUM_SIZE 8

#define MACH_MSG_PORT_DESCRIPTOR 0
#define MACH_MSG_OOL_DESCRIPTOR 1
#define MACH_MSG_PHYSICAL_COPY 0
#define MACH_MSG_VIRTUAL_COPY 1

typedef struct {
  mach_msg_bits_t msgh_bits;
  mach_msg_size_t msgh_size;
  // The destination when sending; in a received message, the port to reply to.
  mach_port_t msgh_remote_port;
  mach_port_t msgh_local_port;
  mach_port_name_t msgh_voucher_port;
  mach_msg_id_t msgh_id;
} mach_msg_header_t;

typedef struct {
  mach_msg_size_t msgh_descriptor_count;
} mach_msg_body_t;

#pragma pack(push, 4)
// Packing to 4 drops the pointer's 8-byte alignment, so the first descriptor sits right behind
// header and count at 24 + 4 = 28, not at 32.
typedef struct {
  void *address;
  // The four 8-bit fields share one 32-bit word at offset 8, which puts size at 12.
  unsigned int deallocate : 8;
  mach_msg_copy_options_t copy : 8;
  unsigned int pad1 : 8;
  mach_msg_descriptor_type_t type : 8;
  mach_msg_size_t size;
} mach_msg_ool_descriptor_t;
#pragma pack(pop)

typedef unsigned int mach_msg_trailer_type_t;
typedef unsigned int mach_msg_trailer_size_t;
typedef natural_t mach_port_seqno_t;
typedef uint64_t mach_port_context_t;

// Who sent a message, as the kernel knows it: the sender's effective user and group, and its
// audit token (audit user, effective user and group, real user and group, pid, audit session,
// pid version).
typedef struct {
  unsigned int val[2];
} security_token_t;
typedef struct {
  unsigned int val[8];
} audit_token_t;

typedef struct {
  mach_msg_trailer_type_t msgh_trailer_type;
  mach_msg_trailer_size_t msgh_trailer_size;
} mach_msg_trailer_t;

#pragma pack(push, 4)
typedef struct {
  mach_msg_trailer_type_t msgh_trailer_type;
  mach_msg_trailer_size_t msgh_trailer_size;
  mach_port_seqno_t msgh_seqno;
  security_token_t msgh_sender;
  audit_token_t msgh_audit;
} mach_msg_audit_trailer_t;

typedef struct {
  mach_msg_trailer_type_t msgh_trailer_type;
  mach_msg_trailer_size_t msgh_trailer_size;
  mach_port_seqno_t msgh_seqno;
  security_token_t msgh_sender;
  audit_token_t msgh_audit;
  mach_port_context_t msgh_context;
  int msgh_ad;
  int msgh_labels;
} mach_msg_mac_trailer_t;
#pragma pack(pop)

// The largest trailer a receive can ask for.
#define MAX_TRAILER_SIZE ((mach_msg_size_t)sizeof(mach_msg_mac_trailer_t))

// The size of the trailer that a receive's option asks for, as the platform's kernel computes it.
#define REQUESTED_TRAILER_SIZE(y)                                                                  \
  ((mach_msg_trailer_size_t)((GET_RCV_ELEMENTS(y) == MACH_RCV_TRAILER_NULL)                        \
                                 ? sizeof(mach_msg_trailer_t)                                      \
                             : (GET_RCV_ELEMENTS(y) == MACH_RCV_TRAILER_SEQNO)                     \
                                 ? sizeof(mach_msg_trailer_t) + sizeof(mach_port_seqno_t)          \
                             : (GET_RCV_ELEMENTS(y) == MACH_RCV_TRAILER_SENDER)                    \
                                 ? sizeof(mach_msg_trailer_t) + sizeof(mach_port_seqno_t) +        \
                                       sizeof(security_token_t)                                    \
                             : (GET_RCV_ELEMENTS(y) == MACH_RCV_TRAILER_AUDIT)                     \
                                 ? sizeof(mach_msg_audit_trailer_t)                                \
                             : (GET_RCV_ELEMENTS(y) == MACH_RCV_TRAILER_CTX)                       \
                                 ? sizeof(mach_msg_audit_trailer_t) + sizeof(mach_port_context_t)  \
                                 : sizeof(mach_msg_mac_trailer_t)))

// Messages are laid out, and trailers placed, on 4-byte boundaries.
#define round_msg(x) (((mach_msg_size_t)(x) + 3) & ~((mach_msg_size_t)3))

} // extern "C"

// The 64-bit platform's layout, which every sender and deviced read byte by byte.
static_assert(sizeof(mach_msg_header_t) == 24);
static_assert(offsetof(mach_msg_header_t, msgh_bits) == 0);
static_assert(offsetof(mach_msg_header_t, msgh_size) == 4);
static_assert(offsetof(mach_msg_header_t, msgh_remote_port) == 8);
static_assert(offsetof(mach_msg_header_t, msgh_local_port) == 12);
static_assert(offsetof(mach_msg_header_t, msgh_voucher_port) == 16);
static_assert(offsetof(mach_msg_header_t, msgh_id) == 20);
static_assert(sizeof(mach_msg_body_t) == 4);
static_assert(sizeof(mach_msg_ool_descriptor_t) == 16);
static_assert(offsetof(mach_msg_ool_descriptor_t, address) == 0);
static_assert(offsetof(mach_msg_ool_descriptor_t, size) == 12);
static_assert(sizeof(mach_msg_trailer_t) == 8);
static_assert(sizeof(mach_msg_audit_trailer_t) == 52);
static_assert(offsetof(mach_msg_audit_trailer_t, msgh_audit) == 20);
static_assert(sizeof(mach_msg_mac_trailer_t) == 68);
