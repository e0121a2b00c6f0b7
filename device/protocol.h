// What a process of the device and deviced say to each other over deviced's socket.
//
// Every packet of the SOCK_SEQPACKET connection is one request or one reply: a fixed header, the
// operation's own fields, then (for Send, Receive and the text operations) variable bytes.
// Memory files of out-of-line regions travel beside the packet as SCM_RIGHTS.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bm::device {

// The socket's name inside the device's root folder.
inline constexpr const char *kSocketName = "deviced.sock";

// Limits that deviced enforces on every client.
inline constexpr uint32_t kMaxMessageSize = 64 * 1024; // a Mach message, header included
inline constexpr uint32_t kMaxDescriptors = 16;        // out-of-line regions per message
inline constexpr uint32_t kMaxText = 4096;             // names, pasteboard text, event lines
inline constexpr uint32_t kMaxPacket = kMaxMessageSize + 64;
inline constexpr uint32_t kNameSize = 128; // name_t

enum class Op : uint32_t {
  Hello = 1,         // first packet of every connection
  PortAllocate,      // a new port with its receive right
  PortInsertRight,   // make a send right from a receive right
  PortDeallocate,    // drop one user reference of a send, send-once or dead name
  PortModRefs,       // change the references of one right
  SpecialPort,       // the task's bootstrap port
  Send,              // mach_msg send
  Receive,           // mach_msg receive
  BootstrapRegister, //
  BootstrapLookUp,   //
  SandboxCheck,      //
  RocketUnlock,      //
  RocketLookUp,      //
  Watch,             // this connection hears of every message queued on a port
  NotifyObserve,     // Darwin notifications of a name arrive on a port
  NotifyPost,        //
  PasteboardGet,     //
  PasteboardSet,     //
  EventReport,       // one event on the device's timeline
  EventsRead,        // events from an index on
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
  uint32_t option;
  uint32_t timeout;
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
struct TextRequest {
  Header header;
  uint32_t kind;   // PasteboardSet: 1 string, 2 URL
  uint32_t length; // then the text
};
struct EventsRequest {
  Header header;
  uint64_t from;
};

// Replies.
struct Reply {
  int32_t result;  // kern_return_t, bootstrap or sandbox result
  uint32_t value;  // a port name, a change count, a count
  uint32_t kind;   // PasteboardGet: what the pasteboard holds
  uint32_t length; // then that many bytes (a message, a text, event lines)
};

// The id of the message that carries a Darwin notification's name to an observing port.
inline constexpr int32_t kNotificationMessageId = 0x4e6f7466;

} // namespace bm::device
