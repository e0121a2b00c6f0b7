// What a process of the device and deviced say to each other over deviced's socket.
//
// Every packet of the SOCK_SEQPACKET connection is one request or one reply: a fixed header, the
// operation's own fields, then (for Send, Receive and the text operations) variable bytes.
// Memory files of out-of-line regions travel beside the packet as SCM_RIGHTS.
#pragma once

#include <mach/message.h>

#include <cstddef>
#include <cstdint>

namespace bm::wire {

// The socket's name inside the device's root folder.
inline constexpr const char *kSocketName = "deviced.sock";

// The variable in the environment that the fixture app Hostile is started with, naming the app
// whose compromised code it plays: the kernel stamps its messages with that app's audit token.
// deviced reads it from the process's environment as it was at exec, and for Hostile only.
inline constexpr const char *kCompromisedAsVariable = "BM_HOSTILE_AS";
inline constexpr const char *kHostileIdentifier = "com.example.hostile";

// Limits that deviced enforces on every client.
inline constexpr uint32_t kMaxMessageSize = 64 * 1024; // a Mach message, header included
inline constexpr uint32_t kMaxDescriptors = 16;        // out-of-line regions per message
inline constexpr uint32_t kMaxText = 4096;             // names, event lines, text in a packet
// A pasteboard item longer than kMaxText travels as one sealed memory file beside its packet.
inline constexpr uint32_t kMaxPasteboardText = 32 * 1024 * 1024;
// A packet: a request's or reply's fields and a message with the largest trailer behind it.
inline constexpr uint32_t kMaxPacket = kMaxMessageSize + 128;
static_assert(kMaxPacket >= kMaxMessageSize + MAX_TRAILER_SIZE + 32);
inline constexpr uint32_t kNameSize = sizeof(name_t);

enum class Op : uint32_t {
  Hello = 1,         // first packet of every connection
  PortAllocate,      // a new port with its receive right
  PortInsertRight,   // make a send right from a receive right
  PortDeallocate,    // drop one user reference of a send, send-once or dead name
  PortModRefs,       // change the references of one right
  SpecialPort,       // the task's bootstrap port
  Send,              // mach_msg send
  Receive,           // mach_msg receive
  BootstrapRegister, // a name for a send right in the bootstrap namespace
  BootstrapLookUp,   // the send right registered under a name
  SandboxCheck,      // whether a process (by pid) may look a name up
  RocketUnlock,      // RocketBootstrap: a name unlocked for sandboxed look-ups
  RocketLookUp,      // RocketBootstrap's look-up, answered as BootstrapLookUp
  Watch,             // this connection hears of every message queued on a port
  NotifyObserve,     // Darwin notifications of a name arrive on a port
  NotifyPost,        // a Darwin notification posted
  PasteboardGet,     // the general pasteboard's item, its kind and the change count
  PasteboardSet,     // the general pasteboard's item replaced; answers the change count
  EventReport,       // one event on the device's timeline
  EventsRead,        // events from an index on
  PortNames,         // every name of the task's space with its rights (a PortName each)
  PortGetRefs,       // the user references of one right of a name
  ProcPidPath,       // the executable of a process of the device, by pid, as the device sees it
  PowerState,        // whether the device sleeps and whether it is locked (kPower* bits)
  PowerSleep,        // the assertion owner puts the device to sleep, pausing the pids that follow
  PowerWake,         // the assertion owner wakes the device: every pid paused for sleep goes on
  PowerLock,         // SpringBoard records the device's lock state (value 1 locked, 0 unlocked)
};

enum class Role : uint32_t {
  Task = 1,   // the connection whose life is the task's life
  Thread = 2, // a thread's requests
  Watcher = 3 // readiness notices of one port
};

struct Header {
  Op op;
  uint32_t size; // of the whole packet
};

// Requests. `name` fields are port names in the caller's own name space.
struct HelloRequest {
  Header header;
  Role role;
};
struct PortRequest {
  Header header;
  uint32_t name;
  uint32_t right; // MACH_PORT_RIGHT_* or MACH_MSG_TYPE_*
  int32_t delta;
};
struct SendRequest {
  Header header;
  uint32_t option;  // with MACH_RCV_MSG, the send goes on to a receive in the same request
  uint32_t timeout; // for the send, and then for the receive
  uint32_t receiveName;
  uint32_t receiveLimit; // the receive buffer's size
  // then the message, with one memory file per out-of-line descriptor, in order
};
struct ReceiveRequest {
  Header header;
  uint32_t name;
  uint32_t option;
  uint32_t timeout;
  uint32_t limit; // the receive buffer's size
};
struct NameRequest {
  Header header;
  uint32_t port;   // bootstrap port, or the port to register or watch
  int32_t value;   // BootstrapRegister: the service port; SandboxCheck: the pid
  uint32_t length; // of text
  char text[kNameSize + 1];
};
// What the general pasteboard holds.
enum class PasteboardKind : uint32_t { None = 0, String = 1, URL = 2 };

struct TextRequest {
  Header header;
  uint32_t kind;   // PasteboardSet: a PasteboardKind
  uint32_t length; // then the text; or, for a PasteboardSet with a memory file, the file's size
};
struct PidRequest {
  Header header;
  int32_t pid;
  uint32_t reserved;
};
struct EventsRequest {
  Header header;
  uint64_t from;
};

// The device's power requests; PowerSleep's is followed by count pids (int32_t each).
struct PowerRequest {
  Header header;
  uint32_t value; // PowerLock: 1 locked, 0 unlocked
  uint32_t count; // PowerSleep: the pids that follow
};
// PowerState's reply value.
inline constexpr uint32_t kPowerSleeping = 1;
inline constexpr uint32_t kPowerLocked = 2;
inline constexpr uint32_t kMaxPowerPids = kMaxText / sizeof(int32_t);

// Replies.
struct Reply {
  int32_t result;  // kern_return_t, bootstrap or sandbox result
  uint32_t value;  // a port name, a change count, a count
  uint32_t kind;   // PasteboardGet: what the pasteboard holds (a PasteboardKind)
  uint32_t length; // then that many bytes (a message, a text, event lines); a PasteboardGet of
                   // an item in a memory file has no bytes and that file beside the packet
};

// One name of a PortNames reply, with its rights as MACH_PORT_TYPE_* bits.
struct PortName {
  uint32_t name;
  uint32_t type;
};

// The message that carries a Darwin notification's name to an observing port: a header with this
// id, then the name and its NUL, zero-filled to a multiple of 4 bytes.
inline constexpr int32_t kNotificationMessageId = 0x4e6f7466;
inline constexpr uint32_t notificationMessageSize(size_t nameLength) {
  return (sizeof(mach_msg_header_t) + nameLength + 1 + 3) & ~3u;
}

// Both sides read and write these byte by byte: their layout is the protocol.
static_assert(sizeof(Header) == 8 && offsetof(Header, op) == 0 && offsetof(Header, size) == 4);
static_assert(sizeof(HelloRequest) == 12 && offsetof(HelloRequest, role) == 8);
static_assert(sizeof(PortRequest) == 20 && offsetof(PortRequest, name) == 8 &&
              offsetof(PortRequest, right) == 12 && offsetof(PortRequest, delta) == 16);
static_assert(sizeof(SendRequest) == 24 && offsetof(SendRequest, option) == 8 &&
              offsetof(SendRequest, timeout) == 12 && offsetof(SendRequest, receiveName) == 16 &&
              offsetof(SendRequest, receiveLimit) == 20);
static_assert(sizeof(ReceiveRequest) == 24 && offsetof(ReceiveRequest, name) == 8 &&
              offsetof(ReceiveRequest, option) == 12 && offsetof(ReceiveRequest, timeout) == 16 &&
              offsetof(ReceiveRequest, limit) == 20);
static_assert(sizeof(NameRequest) == 152 && offsetof(NameRequest, port) == 8 &&
              offsetof(NameRequest, value) == 12 && offsetof(NameRequest, length) == 16 &&
              offsetof(NameRequest, text) == 20);
static_assert(sizeof(TextRequest) == 16 && offsetof(TextRequest, kind) == 8 &&
              offsetof(TextRequest, length) == 12);
static_assert(sizeof(PidRequest) == 16 && offsetof(PidRequest, pid) == 8);
static_assert(sizeof(PowerRequest) == 16 && offsetof(PowerRequest, value) == 8 &&
              offsetof(PowerRequest, count) == 12);
static_assert(sizeof(EventsRequest) == 16 && offsetof(EventsRequest, from) == 8);
static_assert(sizeof(Reply) == 16 && offsetof(Reply, result) == 0 && offsetof(Reply, value) == 4 &&
              offsetof(Reply, kind) == 8 && offsetof(Reply, length) == 12);

} // namespace bm::wire
