// How the simulated device's own processes talk to each other (SpringBoard, backboardd, the
// applications' UIKit and bmsim): a message id and a short text, sent as a Mach message to a
// named service or to a port that a peer handed over, and handled on the receiver's main run
// loop. The system's own messages do not use this.
#pragma once

#include <mach/mach.h>

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace bm::platform {

// The longest text a message carries.
inline constexpr size_t kHostTextLimit = 2048;

struct HostMessage {
  int32_t id = 0;
  std::string text;
  // A send right that came with the message (0 if none); the handler may keep it.
  mach_port_t port = 0;
  // The sending process, as the kernel's audit trailer tells it (this process for a message it
  // sent itself); 0 when the message came without one.
  pid_t sender = 0;
};
using HostHandler = std::function<void(const HostMessage &)>;

// A receive port served by the calling thread's run loop (the main thread's), whose messages
// go to handler; its send right can be handed to a peer. 0 when the device gives none.
mach_port_t openHostPort(HostHandler handler);

// Registers a host port under a bootstrap name. False when the name is taken or not allowed.
bool serveHostService(const char *name, HostHandler handler);

// Sends to a named service (looked up afresh) or to a send right held. withPort, when not 0,
// hands a send right to that port of this process over with the message.
kern_return_t sendHostMessage(const char *service, int32_t id, std::string_view text,
                              mach_port_t withPort = 0);
kern_return_t sendHostMessageToPort(mach_port_t port, int32_t id, std::string_view text,
                                    mach_port_t withPort = 0);

} // namespace bm::platform
