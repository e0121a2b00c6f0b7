// deviced's ports: rights in per-task name spaces, message queues, the bootstrap namespace and the
// sandbox rule for look-ups.
#include "bm/wire/packet.h"
#include "device.h"

#include <mach/message.h>
#include <servers/bootstrap_defs.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bm::device {
namespace {

// The prefix has to stand at position 0, because rfind with a start of 0 tries no later place.
// "com.apple.x" passes; "com.apple" without the last dot and "my.com.apple.x" do not.
bool onAllowList(const std::string &name) { return name.rfind("com.apple.", 0) == 0; }

} // namespace

// The receiver is a plain pointer that does not keep the task alive, so killPort has to clear it
// when the receive right ends. The new port has no name yet; portAllocate or insertSendRight files
// one.
std::shared_ptr<Port> Device::newPort(Task *receiver) {
  auto port = std::make_shared<Port>();
  port->id = nextPortId_++;
  port->receiver = receiver;
  return port;
}

// A task uses one name for its receive and send rights to a port, found through nameOf. A port
// already filed there gains a send reference under its old name; otherwise nextName is taken. With
// nextName at 0x300, a new port gets 0x300 and the next new name is 0x400; inserting the first
// port again returns 0x300 with two references.
uint32_t Device::insertSendRight(Task &task, const std::shared_ptr<Port> &port) {
  if (auto found = task.nameOf.find(port.get()); found != task.nameOf.end()) {
    task.names[found->second].sendRefs++;
    return found->second;
  }
  const uint32_t name = task.nextName;
  task.nextName += 0x100;
  task.names[name] = Right{port, false, 1, 0};
  task.nameOf[port.get()] = name;
  return name;
}

// A send-once right gets a name of its own, even when the task already has a name for the port. It
// stays out of nameOf, so that a later insertSendRight does not add send references to a name
// meant for one use.
uint32_t Device::insertSendOnceRight(Task &task, const std::shared_ptr<Port> &port) {
  const uint32_t name = task.nextName;
  task.nextName += 0x100;
  task.names[name] = Right{port, false, 0, 1};
  return name;
}

// The nameOf entry goes first, while found still gives the port, and only if it points at this
// name: dropping a send-once name must not cut the link to the send or receive name of the same
// port. An unknown name is ignored.
void Device::dropName(Task &task, uint32_t name) {
  auto found = task.names.find(name);
  if (found == task.names.end())
    return;
  auto reverse = task.nameOf.find(found->second.port.get());
  if (reverse != task.nameOf.end() && reverse->second == name)
    task.nameOf.erase(reverse);
  task.names.erase(found);
}

// Call this after lowering a count, since no name may stay in the table without a right. Once the
// name is dropped, a Right reference taken earlier dangles and must not be used.
void Device::dropIfUnused(Task &task, uint32_t name) {
  auto found = task.names.find(name);
  if (found != task.names.end() && !found->second.receive && !found->second.sendRefs &&
      !found->second.sendOnceRefs)
    dropName(task, name);
}

// On failure the complaint and the reply are already sent, so a caller that gets null must return
// without replying again. The pointer leads into the task's name table and holds until that name
// is dropped.
Right *Device::heldRight(Connection &c, uint32_t name) {
  auto found = c.task->names.find(name);
  if (found != c.task->names.end())
    return &found->second;
  complain(c, "a port name the process does not hold");
  reply(c, KERN_INVALID_NAME);
  return nullptr;
}

void Device::notice(Connection &watcher, const Port &port) {
  // A watcher with notices still unread will drain the port anyway: a full socket only means
  // this notice is not needed.
  Reply head{KERN_SUCCESS, static_cast<uint32_t>(port.queue.size()), 0, 0};
  iovec vector{&head, sizeof head};
  // MSG_DONTWAIT keeps a slow watcher from stalling the device's one thread. On a real failure the
  // connection is only marked as closing: enqueue is still walking the port's watchers, so
  // removing one here would upset that loop.
  if (!sendPacket(watcher.fd, &vector, 1, {}, MSG_DONTWAIT) && errno != EAGAIN &&
      errno != EWOULDBLOCK)
    watcher.closing = true;
}

// Runs when a port loses its receive right. The owner is set aside before receiver is cleared,
// because its waiting receives must still be answered. Send rights held elsewhere keep their names
// and from now on refer to a dead port.
void Device::killPort(const std::shared_ptr<Port> &port) {
  Task *owner = port->receiver;
  port->receiver = nullptr;
  for (Message &message : port->queue)
    destroyMessage(message);
  port->queue.clear();
  // These senders have had no answer yet, so each must get one here or its client would wait on.
  // The message is destroyed before the reset because its region files are closed by hand, not by
  // dropping it.
  for (Connection *sender : port->blockedSenders) {
    destroyMessage(sender->parked->message);
    sender->parked.reset();
    reply(*sender, MACH_SEND_INVALID_DEST);
  }
  port->blockedSenders.clear();
  port->watchers.clear();
  if (owner)
    for (Connection *connection : owner->connections)
      if (connection->parked && connection->parked->op == Op::Receive &&
          connection->parked->port == port) {
        connection->parked.reset();
        reply(*connection, MACH_RCV_PORT_DIED);
      }
  // With the entry gone, the service name is free for bootstrapRegister again.
  std::erase_if(services_, [&](const auto &entry) { return entry.second == port; });
  // A name that is never posted again would otherwise keep the entry, and the port's memory with
  // it, for the life of the device.
  if (port->observes)
    std::erase_if(observers_, [&](const auto &entry) {
      const std::shared_ptr<Port> held = entry.second.lock();
      return !held || held == port;
    });
}

// Clearing the regions after closing them makes a second call harmless; a closed number may by
// then belong to another file. Resetting reply lets go of the message's hold on the reply port.
void Device::destroyMessage(Message &message) {
  for (Region &region : message.regions)
    if (region.fd >= 0)
      ::close(region.fd);
  message.regions.clear();
  message.reply = {};
}

// The name starts with the receive right alone and no send references; portInsertRight adds those.
// Filing it in nameOf makes later send rights to this port gather under the same name.
void Device::portAllocate(Connection &c, const PortRequest &request) {
  if (request.right != MACH_PORT_RIGHT_RECEIVE)
    return reply(c, KERN_INVALID_VALUE);
  Task &task = *c.task;
  auto port = newPort(&task);
  const uint32_t name = task.nextName;
  task.nextName += 0x100;
  task.names[name] = Right{port, true, 0, 0};
  task.nameOf[port.get()] = name;
  reply(c, KERN_SUCCESS, name);
}

// Makes a send right out of the receive right held under this name. No new name appears: the first
// call takes sendRefs from 0 to 1 on the same entry.
void Device::portInsertRight(Connection &c, const PortRequest &request) {
  Right *held = heldRight(c, request.name);
  if (!held)
    return;
  if (request.right != MACH_MSG_TYPE_MAKE_SEND || !held->receive)
    return reply(c, KERN_INVALID_RIGHT);
  held->sendRefs++;
  reply(c, KERN_SUCCESS);
}

// Gives back one reference, from the send count if there is one and otherwise from the send-once
// count. A name with just a receive right is refused, because that right ends through portModRefs.
void Device::portDeallocate(Connection &c, const PortRequest &request) {
  Task &task = *c.task;
  Right *held = heldRight(c, request.name);
  if (!held)
    return;
  Right &right = *held;
  if (right.sendRefs)
    right.sendRefs--;
  else if (right.sendOnceRefs)
    right.sendOnceRefs--;
  else
    return reply(c, KERN_INVALID_RIGHT);
  dropIfUnused(task, request.name);
  reply(c, KERN_SUCCESS);
}

// Applies a signed change to one kind of right. The checks in each case come before the change, so
// a refused request leaves the counts as they were.
void Device::portModRefs(Connection &c, const PortRequest &request) {
  Task &task = *c.task;
  Right *held = heldRight(c, request.name);
  if (!held)
    return;
  Right &right = *held;
  const int delta = request.delta;
  switch (request.right) {
  case MACH_PORT_RIGHT_SEND:
  case MACH_PORT_RIGHT_DEAD_NAME: {
    const bool dead = right.port->dead();
    // Send and dead-name references share the sendRefs count, and the port's state decides which
    // kind the caller has to name. Asking for send references on a dead port, or dead-name
    // references on a live one, is refused.
    if ((request.right == MACH_PORT_RIGHT_DEAD_NAME) != dead || (!right.sendRefs && delta < 0))
      return reply(c, KERN_INVALID_RIGHT);
    // The magnitude in 64 bits: the most negative delta has no negation as an int.
    if (delta < 0 && uint64_t(-int64_t(delta)) > right.sendRefs)
      return reply(c, KERN_INVALID_VALUE);
    if (delta > 0 && uint64_t(right.sendRefs) + uint64_t(delta) > UINT32_MAX)
      return reply(c, KERN_UREFS_OVERFLOW);
    // The delta turns unsigned and the sum wraps modulo 2^32: 3 references and a delta of -2 give
    // 3 + 4294967294, which wraps to 1. The range checks above make this right; with 3 references,
    // -4 has already been refused.
    right.sendRefs += delta;
    break;
  }
  case MACH_PORT_RIGHT_SEND_ONCE:
    if (!right.sendOnceRefs)
      return reply(c, KERN_INVALID_RIGHT);
    if (delta != 0 && delta != -1)
      return reply(c, KERN_INVALID_VALUE);
    right.sendOnceRefs += delta;
    break;
  case MACH_PORT_RIGHT_RECEIVE:
    if (!right.receive)
      return reply(c, KERN_INVALID_RIGHT);
    if (delta != 0 && delta != -1)
      return reply(c, KERN_INVALID_VALUE);
    // If send references remain, the name lives on as a dead name that the caller must still give
    // back. If none remain, dropIfUnused below removes it.
    if (delta == -1) {
      right.receive = false;
      std::shared_ptr<Port> port = right.port;
      killPort(port);
    }
    break;
  default:
    return reply(c, KERN_INVALID_VALUE);
  }
  dropIfUnused(task, request.name);
  reply(c, KERN_SUCCESS);
}

// Each call adds a send reference, while the name stays the same for as long as the task holds it.
// After two calls, two deallocations are needed before the name goes.
void Device::specialPort(Connection &c) {
  Task &task = *c.task;
  task.bootstrapName = insertSendRight(task, bootstrapPort_);
  reply(c, KERN_SUCCESS, task.bootstrapName);
}

// Works in order: check the request, take over its files and moved rights, then queue the message.
// The caller gets its reply here except when the queue is full and it may wait; then the
// connection is parked and answered later.
void Device::send(Connection &c, const uint8_t *packet, size_t size, std::vector<int> &fds) {
  SendRequest request{};
  if (size < sizeof request) {
    complain(c, "a truncated send");
    return reply(c, MACH_SEND_MSG_TOO_SMALL);
  }
  std::memcpy(&request, packet, sizeof request);
  const uint8_t *bytes = packet + sizeof request;
  const size_t length = size - sizeof request;
  // The header copy below, and the fixed offsets of the body after it, rely on this lower bound.
  if (length < sizeof(mach_msg_header_t) || length % 4) {
    complain(c, "a message shorter than its header or not a multiple of 4 bytes");
    return reply(c, MACH_SEND_MSG_TOO_SMALL);
  }
  if (length > kMaxMessageSize) {
    complain(c, "a message larger than allowed");
    return reply(c, MACH_SEND_TOO_LARGE);
  }
  mach_msg_header_t header;
  std::memcpy(&header, bytes, sizeof header);
  Task &task = *c.task;

  // The destination, through the right that the header names.
  const uint32_t remoteType = MACH_MSGH_BITS_REMOTE(header.msgh_bits);
  auto destination = task.names.find(header.msgh_remote_port);
  if (destination == task.names.end()) {
    complain(c, "a destination name the process does not hold");
    return reply(c, MACH_SEND_INVALID_DEST);
  }
  Right &target = destination->second;
  bool usable = false;
  // The disposition says which right has to back the send. The two make forms draw on the receive
  // right, so a task can send to its own port without holding a send right.
  switch (remoteType) {
  case MACH_MSG_TYPE_COPY_SEND:
  case MACH_MSG_TYPE_MOVE_SEND:
    usable = target.sendRefs > 0;
    break;
  case MACH_MSG_TYPE_MOVE_SEND_ONCE:
    usable = target.sendOnceRefs > 0;
    break;
  case MACH_MSG_TYPE_MAKE_SEND:
  case MACH_MSG_TYPE_MAKE_SEND_ONCE:
    usable = target.receive;
    break;
  default:
    complain(c, "an unknown destination disposition");
    return reply(c, MACH_SEND_INVALID_HEADER);
  }
  if (!usable) {
    complain(c, "a destination right the process does not hold");
    return reply(c, MACH_SEND_INVALID_DEST);
  }
  // A copy of the pointer, not a reference: using up a moved right below can drop the name, and
  // target goes with it.
  std::shared_ptr<Port> port = target.port;
  // A dead port answers as the platform does; a restarted service is found by a new look-up.
  if (port->dead() || port->bootstrap)
    return reply(c, MACH_SEND_INVALID_DEST);

  // The reply right, if the message carries one.
  Message message;
  const uint32_t localType = MACH_MSGH_BITS_LOCAL(header.msgh_bits);
  // A zero name means that no reply is expected. Otherwise the disposition must match a right held
  // under that name, by the same rule as for the destination.
  if (header.msgh_local_port) {
    auto local = task.names.find(header.msgh_local_port);
    bool valid = local != task.names.end();
    if (valid) {
      const Right &right = local->second;
      switch (localType) {
      case MACH_MSG_TYPE_MAKE_SEND:
      case MACH_MSG_TYPE_MAKE_SEND_ONCE:
        valid = right.receive;
        break;
      case MACH_MSG_TYPE_COPY_SEND:
      case MACH_MSG_TYPE_MOVE_SEND:
        valid = right.sendRefs > 0;
        break;
      case MACH_MSG_TYPE_MOVE_SEND_ONCE:
        valid = right.sendOnceRefs > 0;
        break;
      default:
        valid = false;
      }
    }
    if (!valid) {
      complain(c, "a reply right the process does not hold");
      return reply(c, MACH_SEND_INVALID_REPLY);
    }
    message.reply.port = local->second.port;
    // The receiver is told what it gets, not how the sender made it: the make, copy and move forms
    // of a send right all become one type. deliver picks the kind of name to insert from this.
    message.reply.type =
        (localType == MACH_MSG_TYPE_MAKE_SEND_ONCE || localType == MACH_MSG_TYPE_MOVE_SEND_ONCE)
            ? MACH_MSG_TYPE_PORT_SEND_ONCE
            : MACH_MSG_TYPE_PORT_SEND;
  }

  // Out-of-line regions: one sealed memory file per descriptor, each exactly the declared size.
  uint32_t count = 0;
  // Without the complex bit, count stays 0, and the message is then accepted only if no files came
  // with it.
  if (header.msgh_bits & MACH_MSGH_BITS_COMPLEX) {
    if (length < sizeof header + sizeof(mach_msg_body_t)) {
      complain(c, "a complex message without a body");
      return reply(c, MACH_SEND_MSG_TOO_SMALL);
    }
    std::memcpy(&count, bytes + sizeof header, sizeof count);
    // The count comes from the client, so it is capped before it is multiplied. With the 64-bit
    // layout of a 24-byte header, a 4-byte body and 16-byte descriptors, two descriptors need at
    // least 24 + 4 + 32 = 60 bytes.
    if (count > kMaxDescriptors || length < sizeof header + sizeof(mach_msg_body_t) +
                                                count * sizeof(mach_msg_ool_descriptor_t)) {
      complain(c, "a descriptor count that does not match the message");
      return reply(c, MACH_SEND_MSG_TOO_SMALL);
    }
  }
  if (fds.size() != count) {
    complain(c, "memory files that do not match the descriptors");
    return reply(c, MACH_SEND_INVALID_DATA);
  }
  // The descriptors are checked in a pass of their own before any file changes hands. If the third
  // is bad, the first two are still in fds and the message owns nothing that would need closing.
  for (uint32_t i = 0; i < count; ++i) {
    mach_msg_ool_descriptor_t descriptor;
    std::memcpy(&descriptor,
                bytes + sizeof header + sizeof(mach_msg_body_t) + i * sizeof descriptor,
                sizeof descriptor);
    struct stat status {};
    if (descriptor.type != MACH_MSG_OOL_DESCRIPTOR) {
      complain(c, "a descriptor of a type other than out-of-line memory");
      return reply(c, MACH_SEND_INVALID_TYPE);
    }
    // Sealed, so that no one can change the region's bytes or size after this check.
    const int seals = ::fcntl(fds[i], F_GET_SEALS);
    constexpr int kRequired = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    // The mask test wants all three seals and allows others beside them. A negative result has to
    // be caught before it, since -1 has every bit set and would pass.
    if (::fstat(fds[i], &status) || !S_ISREG(status.st_mode) || seals < 0 ||
        (seals & kRequired) != kRequired ||
        static_cast<uint64_t>(status.st_size) != descriptor.size) {
      complain(c, "a region whose size does not match its memory file");
      return reply(c, MACH_SEND_INVALID_MEMORY);
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    mach_msg_ool_descriptor_t descriptor;
    std::memcpy(&descriptor,
                bytes + sizeof header + sizeof(mach_msg_body_t) + i * sizeof descriptor,
                sizeof descriptor);
    message.regions.push_back({fds[i], descriptor.size});
    fds[i] = -1; // the message owns it now
  }

  // The header is stored with the sender's own port names. They mean nothing in another task's
  // name space, so deliver overwrites them.
  message.bytes.assign(bytes, bytes + length);
  message.sendOnce = remoteType == MACH_MSG_TYPE_MOVE_SEND_ONCE;
  // Rights that the send moves are used up now.
  if (remoteType == MACH_MSG_TYPE_MOVE_SEND || remoteType == MACH_MSG_TYPE_MOVE_SEND_ONCE) {
    (remoteType == MACH_MSG_TYPE_MOVE_SEND ? target.sendRefs : target.sendOnceRefs)--;
    dropIfUnused(task, header.msgh_remote_port);
  }
  if (header.msgh_local_port &&
      (localType == MACH_MSG_TYPE_MOVE_SEND || localType == MACH_MSG_TYPE_MOVE_SEND_ONCE)) {
    Right &local = task.names[header.msgh_local_port];
    (localType == MACH_MSG_TYPE_MOVE_SEND ? local.sendRefs : local.sendOnceRefs)--;
    dropIfUnused(task, header.msgh_local_port);
  }

  // Messages sent to a send-once right neither count toward the limit nor wait for it, so a reply
  // reaches even a full port. With the usual limit of 5, five ordinary messages make a sixth wait,
  // while a send-once message still goes in.
  const auto limited = std::count_if(port->queue.begin(), port->queue.end(),
                                     [](const Message &m) { return !m.sendOnce; });
  // Senders already waiting hold a newcomer back too, so that it cannot overtake them.
  if (!message.sendOnce && (limited >= MACH_PORT_QLIMIT_DEFAULT || !port->blockedSenders.empty())) {
    // A timeout of zero means the caller does not want to wait. The message already owns its
    // region files, so it has to be destroyed here.
    if ((request.option & MACH_SEND_TIMEOUT) && request.timeout == 0) {
      destroyMessage(message);
      return reply(c, MACH_SEND_TIMED_OUT);
    }
    // No reply goes out here, which keeps the client waiting. The parked entry owns the message
    // and keeps the port alive until wakeBlockedSender queues it or killPort refuses it.
    Parked parked{Op::Send, std::nullopt, 0, 0, port, std::move(message)};
    if (request.option & MACH_SEND_TIMEOUT)
      parked.deadline = Clock::now() + std::chrono::milliseconds(request.timeout);
    c.parked = std::move(parked);
    port->blockedSenders.push_back(&c);
    return;
  }
  enqueue(port, std::move(message));
  reply(c, KERN_SUCCESS);
}

// Appends the message, tells the watchers, then serves at most one waiting receive. receive()
// parks only on an empty queue, so when one is waiting, the front message that deliver takes is
// the one just added.
void Device::enqueue(const std::shared_ptr<Port> &port, Message message) {
  port->queue.push_back(std::move(message));
  for (Connection *watcher : port->watchers)
    notice(*watcher, *port);
  if (!port->receiver)
    return;
  for (Connection *connection : port->receiver->connections)
    if (connection->parked && connection->parked->op == Op::Receive &&
        connection->parked->port == port) {
      // The wait is cleared before deliver runs. deliver can wake a blocked sender, which calls
      // enqueue again, and that inner call must not find this connection still waiting and answer
      // it twice.
      Parked parked = std::move(*connection->parked);
      connection->parked.reset();
      deliver(*connection, port, parked.receiveName, parked.receiveLimit);
      return;
    }
}

// A queued message is delivered at once. On an empty queue a zero timeout makes this a poll, and
// any other request parks the connection without a reply until enqueue or killPort answers it.
void Device::receive(Connection &c, const ReceiveRequest &request) {
  auto found = c.task->names.find(request.name);
  if (found == c.task->names.end() || !found->second.receive) {
    complain(c, "a receive on a name without a receive right");
    return reply(c, MACH_RCV_INVALID_NAME);
  }
  std::shared_ptr<Port> port = found->second.port;
  if (!port->queue.empty()) {
    deliver(c, port, request.name, request.limit);
    return;
  }
  if ((request.option & MACH_RCV_TIMEOUT) && request.timeout == 0)
    return reply(c, MACH_RCV_TIMED_OUT);
  Parked parked{Op::Receive, std::nullopt, request.name, request.limit, port, {}};
  if (request.option & MACH_RCV_TIMEOUT)
    parked.deadline = Clock::now() + std::chrono::milliseconds(request.timeout);
  c.parked = std::move(parked);
}

// The queue must not be empty. The front message leaves it whether or not it fits: one larger than
// limit is destroyed, and the receiver learns its size from the reply.
void Device::deliver(Connection &c, const std::shared_ptr<Port> &port, uint32_t receiveName,
                     uint32_t limit) {
  Message message = std::move(port->queue.front());
  port->queue.pop_front();
  const uint32_t size = static_cast<uint32_t>(message.bytes.size());
  if (size > limit) {
    reply(c, MACH_RCV_TOO_LARGE, size);
  } else {
    Task &task = *c.task;
    mach_msg_header_t header;
    std::memcpy(&header, message.bytes.data(), sizeof header);
    uint32_t replyName = 0;
    // The reply port may have died while the message was queued; the receiver then gets
    // MACH_PORT_DEAD instead of a new name. Otherwise the right enters the receiver's name space
    // here, at delivery and not at sending.
    if (message.reply.port)
      replyName = message.reply.port->dead() ? MACH_PORT_DEAD
                  : message.reply.type == MACH_MSG_TYPE_PORT_SEND_ONCE
                      ? insertSendOnceRight(task, message.reply.port)
                      : insertSendRight(task, message.reply.port);
    // The header is rebuilt from the receiver's side: the remote port is now where to reply, and
    // the local port is the name received on. Of the sender's bits only the complex flag survives.
    header.msgh_bits = (header.msgh_bits & MACH_MSGH_BITS_COMPLEX) |
                       MACH_MSGH_BITS(replyName ? message.reply.type : 0, 0);
    header.msgh_size = size;
    header.msgh_remote_port = replyName;
    header.msgh_local_port = receiveName;
    header.msgh_voucher_port = 0;
    std::memcpy(message.bytes.data(), &header, sizeof header);
    std::vector<int> fds;
    for (const Region &region : message.regions)
      fds.push_back(region.fd);
    // The files must still be open when the reply passes them on, so destroyMessage closes the
    // device's own descriptors only afterwards.
    reply(c, KERN_SUCCESS, size, 0, message.bytes.data(), size, fds);
  }
  destroyMessage(message);
  wakeBlockedSender(port);
}

// Moves waiting senders into the queue in arrival order while there is room. With a limit of 5,
// four messages left and two senders waiting, the first fills the queue and the second keeps
// waiting. The count is taken afresh each time because a waiting receive may take the message at
// once.
void Device::wakeBlockedSender(const std::shared_ptr<Port> &port) {
  while (!port->blockedSenders.empty()) {
    const auto limited = std::count_if(port->queue.begin(), port->queue.end(),
                                       [](const Message &m) { return !m.sendOnce; });
    if (limited >= MACH_PORT_QLIMIT_DEFAULT)
      return;
    Connection *sender = port->blockedSenders.front();
    // The sender leaves the list and its wait ends before enqueue, which can come back into this
    // function through deliver and must not meet the same sender again.
    port->blockedSenders.pop_front();
    Message message = std::move(sender->parked->message);
    sender->parked.reset();
    enqueue(port, std::move(message));
    reply(*sender, KERN_SUCCESS);
  }
}

// The bootstrap namespace.

void Device::bootstrapRegister(Connection &c, const NameRequest &request) {
  // request.port must name the bootstrap port, and request.value names the port to publish. That
  // port must be alive and held by a receive or send right; a send-once right is not enough.
  Task &task = *c.task;
  auto bootstrap = task.names.find(request.port);
  if (bootstrap == task.names.end() || bootstrap->second.port != bootstrapPort_)
    return reply(c, MACH_SEND_INVALID_DEST);
  auto service = task.names.find(static_cast<uint32_t>(request.value));
  if (service == task.names.end() || service->second.port->dead() ||
      (!service->second.receive && !service->second.sendRefs))
    return reply(c, KERN_INVALID_RIGHT);
  // A live service keeps its name; one whose port is dead may be replaced.
  auto existing = services_.find(request.text);
  if (existing != services_.end() && !existing->second->dead())
    return reply(c, BOOTSTRAP_SERVICE_ACTIVE);
  services_[request.text] = service->second.port;
  reply(c, BOOTSTRAP_SUCCESS);
}

bool Device::mayLookUp(const Task &task, const std::string &name) const {
  return !task.sandboxed || onAllowList(name) || unlocked_.contains(name);
}

// The sandbox rule is applied before the table is searched, so a refused name gets the same answer
// whether or not it is registered. On success the caller owns one more send reference and has to
// give it back.
void Device::bootstrapLookUp(Connection &c, const NameRequest &request) {
  Task &task = *c.task;
  auto bootstrap = task.names.find(request.port);
  if (bootstrap == task.names.end() || bootstrap->second.port != bootstrapPort_)
    return reply(c, MACH_SEND_INVALID_DEST);
  if (!mayLookUp(task, request.text))
    return reply(c, BOOTSTRAP_NOT_PRIVILEGED);
  auto service = services_.find(request.text);
  if (service == services_.end())
    return reply(c, BOOTSTRAP_UNKNOWN_SERVICE);
  if (service->second->dead()) {
    services_.erase(service);
    return reply(c, BOOTSTRAP_UNKNOWN_SERVICE);
  }
  reply(c, BOOTSTRAP_SUCCESS, insertSendRight(task, service->second));
}

// request.value is the pid of the task asked about, which need not be the caller. The answer is -1
// for an unknown pid, 0 if the look-up is allowed and 1 if not, by the same rule that
// bootstrapLookUp applies.
void Device::sandboxCheck(Connection &c, const NameRequest &request) {
  auto task = tasks_.find(request.value);
  if (task == tasks_.end())
    return reply(c, -1);
  reply(c, mayLookUp(*task->second, request.text) ? 0 : 1);
}

// The unlocked name holds for the whole device: mayLookUp then lets any sandboxed task find it.
// That is why a sandboxed caller is refused here.
void Device::rocketUnlock(Connection &c, const NameRequest &request) {
  if (c.task->sandboxed)
    return reply(c, BOOTSTRAP_NOT_PRIVILEGED);
  unlocked_.insert(request.text);
  reply(c, BOOTSTRAP_SUCCESS);
}

void Device::watch(Connection &c, const NameRequest &request) {
  auto found = c.task->names.find(request.port);
  if (c.role != Role::Watcher || found == c.task->names.end() || !found->second.receive) {
    complain(c, "a watch without a watcher connection or a receive right");
    return reply(c, KERN_INVALID_RIGHT);
  }
  Port &port = *found->second.port;
  // A plain pointer is stored, so it has to be taken out of watchers before the connection is
  // freed.
  port.watchers.push_back(&c);
  // The reply goes out before the first notice, so the client reads them in that order. The notice
  // covers messages queued before the watch began, for which enqueue will send none.
  reply(c, KERN_SUCCESS);
  if (!port.queue.empty())
    notice(c, port);
}

// Changes nothing and stops at the first broken rule. Later checks build on earlier ones, so their
// order matters.
std::string Device::brokenInvariant() const {
  for (const auto &[pid, task] : tasks_) {
    if (task->pid != pid)
      return "a task filed under another pid";
    for (const auto &[name, right] : task->names) {
      if (!right.port)
        return "a name without a port";
      if (!right.receive && !right.sendRefs && !right.sendOnceRefs)
        return "a name that holds no right";
      if (right.receive && right.port->receiver != task.get())
        return "a receive right of a port that another task receives";
      // Names with just a send-once right are exempt, because insertSendOnceRight keeps them out
      // of nameOf.
      if (right.receive || right.sendRefs) {
        auto reverse = task->nameOf.find(right.port.get());
        if (reverse == task->nameOf.end() || reverse->second != name)
          return "a send or receive right whose port maps to another name";
      }
    }
    for (const auto &[port, name] : task->nameOf) {
      auto found = task->names.find(name);
      if (found == task->names.end() || found->second.port.get() != port)
        return "a port that maps to a name of another port";
    }
    for (const Connection *connection : task->connections)
      if (connection->task != task.get() ||
          std::none_of(connections_.begin(), connections_.end(),
                       [&](const auto &held) { return held.get() == connection; }))
        return "a task's connection that the device does not hold";
  }
  for (const auto &connection : connections_) {
    const Task *task = connection->task;
    // The task must be the very object filed under its pid, and it must list the connection
    // exactly once; a second entry would outlive the removal of the first.
    if (task &&
        (!tasks_.contains(task->pid) || tasks_.at(task->pid).get() != task ||
         std::count(task->connections.begin(), task->connections.end(), connection.get()) != 1))
      return "a connection whose task does not list it once";
    if (connection->parked && connection->parked->op == Op::Send) {
      const auto &blocked = connection->parked->port->blockedSenders;
      if (std::find(blocked.begin(), blocked.end(), connection.get()) == blocked.end())
        return "a waiting send that its port does not know of";
    }
  }
  for (const auto &[name, port] : services_) {
    if (!port || port->dead())
      return "a service with a dead port";
    const Task *receiver = port->receiver;
    if (!receiver) // the bootstrap port itself
      continue;
    auto reverse = receiver->nameOf.find(port.get());
    // at() finds the name for a task in tasks_, since the first loop has shown that its nameOf
    // entries lead to existing names.
    if (reverse == receiver->nameOf.end() || !receiver->names.at(reverse->second).receive)
      return "a service whose receiver holds no receive right";
  }
  return {};
}

} // namespace bm::device
