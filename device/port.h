// A port and the messages queued on it.
#pragma once

#include "connections.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace bm::deviced {

struct Task;

// A memory file holding one out-of-line region.
struct Region {
  int fd = -1;
  uint32_t size = 0;
};

struct Port;
// A right carried by a queued message (its reply port).
struct CarriedRight {
  std::shared_ptr<Port> port;
  uint32_t type = 0; // MACH_MSG_TYPE_PORT_SEND or MACH_MSG_TYPE_PORT_SEND_ONCE; 0: none
};

// Who sent a message, as the kernel stamps it at the send: all zero for the kernel's own.
struct Sender {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t pid = 0;
};

struct Message {
  std::vector<uint8_t> bytes; // the whole message as sent; header fields rewritten at delivery
  Sender sender;
  CarriedRight reply;
  std::vector<Region> regions;
  bool sendOnce = false; // came through a send-once right: outside the queue limit
};

struct Port {
  uint64_t id = 0;
  uint32_t seqno = 0;       // of the next message received from it
  Task *receiver = nullptr; // nullptr once dead; set only by the routing
  std::deque<Message> queue;
  // Watcher connections; one that has closed is skipped and forgotten at the next notice.
  std::vector<ConnectionId> watchers;
  // Connections whose Send waits for room, in order; each leaves when its wait ends.
  std::deque<ConnectionId> blockedSenders;
  bool bootstrap = false; // the device's bootstrap port: no messages, only bootstrap requests
  bool observes = false;  // named by a notification observer: its entries go when it dies
  bool dead() const { return receiver == nullptr && !bootstrap; }
};

// Closes the message's memory files and drops the right it carries.
void destroyMessage(Message &message);

} // namespace bm::deviced
