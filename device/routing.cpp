/*
 * Moves messages from a sender's packet to a port's queue and from there to a receiver. A send is
 * checked step by step, then its message is queued, or its connection is parked while the queue is
 * full; a receive takes the first queued message or parks until enqueue brings one. Each delivery
 * makes room and lets blocked senders in, in order, which can lead to further deliveries. A
 * blocked sender is recorded twice, as the connection's parked request and as an id in the port's
 * blockedSenders, and the two have to change together. Timeouts and a port's death end waits as
 * well.
 */
#include "routing.h"

#include "space.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace bm::deviced {
namespace {

// Messages that count against the queue limit; those through send-once rights do not.
long limitedCount(const Port &port) {
  // Counted afresh at each call: with five ordinary messages and two sent through send-once rights
  // the result is 5.
  return std::count_if(port.queue.begin(), port.queue.end(),
                       [](const Message &m) { return !m.sendOnce; });
}

bool isSendOnce(uint32_t type) {
  return type == MACH_MSG_TYPE_MAKE_SEND_ONCE || type == MACH_MSG_TYPE_MOVE_SEND_ONCE;
}

// Whether a right can give the disposition that a header names for it.
bool gives(const Right &right, uint32_t type) {
  // MOVE and COPY need a reference of their own kind, while MAKE needs the receive right and no
  // send reference. Other values, zero and MOVE_RECEIVE among them, are refused, so a receive
  // right cannot travel as a reply right.
  switch (type) {
  case MACH_MSG_TYPE_COPY_SEND:
  case MACH_MSG_TYPE_MOVE_SEND:
    return right.sendRefs > 0;
  case MACH_MSG_TYPE_MOVE_SEND_ONCE:
    return right.sendOnceRefs > 0;
  case MACH_MSG_TYPE_MAKE_SEND:
  case MACH_MSG_TYPE_MAKE_SEND_ONCE:
    return right.receive;
  default:
    return false;
  }
}

// The dispositions a destination may name: a send, send-once or receive right's.
bool knownDisposition(uint32_t type) {
  // The Mach constants run without a gap from MOVE_SEND (17) to MAKE_SEND_ONCE (21), so two
  // comparisons cover all five.
  return type >= MACH_MSG_TYPE_MOVE_SEND && type <= MACH_MSG_TYPE_MAKE_SEND_ONCE;
}

constexpr size_t kDescriptorsOffset = sizeof(mach_msg_header_t) + sizeof(mach_msg_body_t);

// Copied out because the bytes may not be aligned for the structure. The caller must already have
// checked that the message is long enough for this index.
mach_msg_ool_descriptor_t descriptorAt(const uint8_t *bytes, uint32_t index) {
  mach_msg_ool_descriptor_t descriptor;
  std::memcpy(&descriptor, bytes + kDescriptorsOffset + index * sizeof descriptor,
              sizeof descriptor);
  return descriptor;
}

// The trailer behind a delivered message, as much of it as the receive asked for: the sequence
// number, the sender's security token and its audit token (pid at index 5), and a zero context,
// audit data and labels. Its elements are the kernel's; nothing in it comes from the sender.
void appendTrailer(Message &message, uint32_t seqno, uint32_t trailerSize) {
  mach_msg_mac_trailer_t trailer{};
  trailer.msgh_trailer_type = MACH_MSG_TRAILER_FORMAT_0;
  trailer.msgh_trailer_size = trailerSize;
  trailer.msgh_seqno = seqno;
  const Sender &sender = message.sender;
  trailer.msgh_sender = {{sender.uid, sender.gid}};
  // The sender is known by one uid and one gid, so each fills both its effective and its real
  // place.
  trailer.msgh_audit = {{sender.uid, sender.uid, sender.gid, sender.uid, sender.gid,
                         static_cast<uint32_t>(sender.pid), 0, 0}};
  const auto *bytes = reinterpret_cast<const uint8_t *>(&trailer);
  // Only the first trailerSize bytes are appended, which must not exceed the structure. The
  // message grows here, so its own size has to be read before this call.
  message.bytes.insert(message.bytes.end(), bytes, bytes + trailerSize);
}

} // namespace

void destroyMessage(Message &message) {
  for (Region &region : message.regions)
    if (region.fd >= 0)
      ::close(region.fd);
  // With the list emptied, a second call finds nothing to close.
  message.regions.clear();
  message.reply = {};
}

// Ids start at 1 and count up. A port made without a receiver counts as dead unless it is then
// marked as the bootstrap port.
std::shared_ptr<Port> Routing::newPort(Task *receiver) {
  auto port = std::make_shared<Port>();
  port->id = nextPortId_++;
  port->receiver = receiver;
  return port;
}

// Sending: the request, the destination, the reply right, the regions, the rights the send
// moves, then the queue (or a wait for room in it).

void Routing::send(Connection &c, const uint8_t *packet, size_t size, std::vector<int> &fds,
                   const Sender &sender) {
  wire::SendRequest request{};
  if (size < sizeof request) {
    connections_.complain(c, "a truncated send");
    return connections_.reply(c, MACH_SEND_MSG_TOO_SMALL);
  }
  std::memcpy(&request, packet, sizeof request);
  // The route points into the packet and refers to the connection's task, so it is good only
  // during this call.
  Route route{*c.task, {}, packet + sizeof request, size - sizeof request, 0, 0, nullptr};
  if (!checkSize(c, route.length))
    return;
  std::memcpy(&route.header, route.bytes, sizeof route.header);
  route.remoteType = MACH_MSGH_BITS_REMOTE(route.header.msgh_bits);
  route.localType = MACH_MSGH_BITS_LOCAL(route.header.msgh_bits);
  if (!findDestination(c, route))
    return;
  Message message;
  if (!takeReplyRight(c, route, message) || !takeRegions(c, route, fds, message))
    return;
  message.bytes.assign(route.bytes, route.bytes + route.length);
  message.sender = sender;
  message.sendOnce = route.remoteType == MACH_MSG_TYPE_MOVE_SEND_ONCE;
  // References are given up only after every check has passed, so a refused send leaves the task's
  // rights as they were. The route's own share of the port keeps it alive if this drops the task's
  // last name for it.
  useMovedRights(route);
  queueOrPark(c, request, route, std::move(message));
}

bool Routing::checkSize(Connection &c, size_t length) {
  // The length is what arrived in the packet; the header's own size field is not consulted, and
  // deliver overwrites it. With a 24-byte header, 24 passes and 26 does not.
  if (length < sizeof(mach_msg_header_t) || length % 4) {
    connections_.complain(c, "a message shorter than its header or not a multiple of 4 bytes");
    connections_.reply(c, MACH_SEND_MSG_TOO_SMALL);
    return false;
  }
  if (length > wire::kMaxMessageSize) {
    connections_.complain(c, "a message larger than allowed");
    connections_.reply(c, MACH_SEND_TOO_LARGE);
    return false;
  }
  return true;
}

// The destination, through the right that the header names.
bool Routing::findDestination(Connection &c, Route &route) {
  Right *target = route.task.find(route.header.msgh_remote_port);
  if (!target) {
    connections_.complain(c, "a destination name the process does not hold");
    connections_.reply(c, MACH_SEND_INVALID_DEST);
    return false;
  }
  if (!knownDisposition(route.remoteType)) {
    connections_.complain(c, "an unknown destination disposition");
    connections_.reply(c, MACH_SEND_INVALID_HEADER);
    return false;
  }
  if (!gives(*target, route.remoteType)) {
    connections_.complain(c, "a destination right the process does not hold");
    connections_.reply(c, MACH_SEND_INVALID_DEST);
    return false;
  }
  // A dead port answers as the platform does; a restarted service is found by a new look-up.
  if (target->port->dead() || target->port->bootstrap) {
    // Answered without a complaint, unlike the refusals above: a process may properly hold a right
    // whose port has died since.
    connections_.reply(c, MACH_SEND_INVALID_DEST);
    return false;
  }
  route.port = target->port;
  return true;
}

// The reply right, if the message carries one.
bool Routing::takeReplyRight(Connection &c, const Route &route, Message &message) {
  // Without a reply port message.reply stays empty, and the receiver will see a remote port of 0.
  if (!route.header.msgh_local_port)
    return true;
  Right *local = route.task.find(route.header.msgh_local_port);
  if (!local || !gives(*local, route.localType)) {
    connections_.complain(c, "a reply right the process does not hold");
    connections_.reply(c, MACH_SEND_INVALID_REPLY);
    return false;
  }
  // One right named as both destination and reply and moved twice must have two references.
  const bool movedTwice = route.header.msgh_local_port == route.header.msgh_remote_port &&
                          route.localType == route.remoteType &&
                          (route.localType == MACH_MSG_TYPE_MOVE_SEND ||
                           route.localType == MACH_MSG_TYPE_MOVE_SEND_ONCE);
  // If one name with a single send reference is both destination and reply, each MOVE_SEND passes
  // gives on its own, yet useMovedRights would take two references from a count of 1.
  if (movedTwice &&
      (route.localType == MACH_MSG_TYPE_MOVE_SEND ? local->sendRefs : local->sendOnceRefs) < 2) {
    connections_.complain(c, "a right moved twice that holds one reference");
    connections_.reply(c, MACH_SEND_INVALID_DEST);
    return false;
  }
  // The message shares the port from here on; the task's counts are not touched until
  // useMovedRights. COPY, MOVE and MAKE all come down to the kind of right that the receiver gets.
  message.reply.port = local->port;
  message.reply.type =
      isSendOnce(route.localType) ? MACH_MSG_TYPE_PORT_SEND_ONCE : MACH_MSG_TYPE_PORT_SEND;
  return true;
}

// Out-of-line regions: one sealed memory file per descriptor, each exactly the declared size.
bool Routing::takeRegions(Connection &c, const Route &route, std::vector<int> &fds,
                          Message &message) {
  auto refuse = [&](int32_t result, const char *why) {
    connections_.complain(c, why);
    connections_.reply(c, result);
    return false;
  };
  // Stays 0 for a message that is not complex, so a memory file sent along with one is refused
  // below.
  uint32_t count = 0;
  if (route.header.msgh_bits & MACH_MSGH_BITS_COMPLEX) {
    if (route.length < kDescriptorsOffset)
      return refuse(MACH_SEND_MSG_TOO_SMALL, "a complex message without a body");
    std::memcpy(&count, route.bytes + sizeof(mach_msg_header_t), sizeof count);
    // The count comes from the sender, so it is held to the limit before it is multiplied and
    // before descriptorAt reads by it.
    if (count > wire::kMaxDescriptors ||
        route.length < kDescriptorsOffset + count * sizeof(mach_msg_ool_descriptor_t))
      return refuse(MACH_SEND_MSG_TOO_SMALL, "a descriptor count that does not match the message");
  }
  if (fds.size() != count)
    return refuse(MACH_SEND_INVALID_DATA, "memory files that do not match the descriptors");
  for (uint32_t i = 0; i < count; ++i) {
    const mach_msg_ool_descriptor_t descriptor = descriptorAt(route.bytes, i);
    if (descriptor.type != MACH_MSG_OOL_DESCRIPTOR)
      return refuse(MACH_SEND_INVALID_TYPE, "a descriptor of a type other than out-of-line memory");
    // Sealed, so that no one can change the region's bytes or size after this check.
    struct stat status {};
    const int seals = ::fcntl(fds[i], F_GET_SEALS);
    constexpr int kRequired = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    // The test for a negative result is needed by itself: -1 has every bit set and would pass the
    // mask. The size must match exactly, so a descriptor of 4096 bytes with a file of 8192 is
    // refused.
    if (::fstat(fds[i], &status) || !S_ISREG(status.st_mode) || seals < 0 ||
        (seals & kRequired) != kRequired ||
        static_cast<uint64_t>(status.st_size) != descriptor.size)
      return refuse(MACH_SEND_INVALID_MEMORY, "a region whose size does not match its memory file");
  }
  // Ownership moves in a second pass, once every descriptor has been accepted; a refusal at the
  // third region therefore leaves the first two files with the caller.
  for (uint32_t i = 0; i < count; ++i) {
    message.regions.push_back({fds[i], descriptorAt(route.bytes, i).size});
    fds[i] = -1; // the message owns it now
  }
  return true;
}

// Rights that the send moves are used up now.
void Routing::useMovedRights(const Route &route) {
  Task &task = route.task;
  auto use = [&](uint32_t name, uint32_t type) {
    if (type != MACH_MSG_TYPE_MOVE_SEND && type != MACH_MSG_TYPE_MOVE_SEND_ONCE)
      return;
    // The name is known to exist, as the earlier steps found it. When it is used twice, the check
    // in takeReplyRight guarantees that the first use leaves a reference for the second.
    Right &right = task.names[name];
    (type == MACH_MSG_TYPE_MOVE_SEND ? right.sendRefs : right.sendOnceRefs)--;
    task.dropIfUnused(name);
  };
  use(route.header.msgh_remote_port, route.remoteType);
  if (route.header.msgh_local_port)
    use(route.header.msgh_local_port, route.localType);
}

void Routing::queueOrPark(Connection &c, const wire::SendRequest &request, const Route &route,
                          Message message) {
  std::optional<wire::ReceiveRequest> thenReceive;
  // A combined send and receive carries the same option and timeout into its receive, whose time
  // starts only when the send is done.
  if (request.option & MACH_RCV_MSG)
    thenReceive = wire::ReceiveRequest{{Op::Receive, sizeof(wire::ReceiveRequest)},
                                       request.receiveName,
                                       request.option,
                                       request.timeout,
                                       request.receiveLimit};
  const std::shared_ptr<Port> port = route.port;
  // A newcomer also counts the queue as full while others wait, so that it cannot overtake them.
  // The default limit is 5: with five counted messages queued, the sixth waits.
  const bool full =
      limitedCount(*port) >= MACH_PORT_QLIMIT_DEFAULT || !port->blockedSenders.empty();
  if (message.sendOnce || !full) {
    enqueue(port, std::move(message));
    return sent(c, thenReceive);
  }
  // A timeout of zero asks not to wait at all, so the connection is never parked.
  if ((request.option & MACH_SEND_TIMEOUT) && request.timeout == 0) {
    destroyMessage(message);
    return connections_.reply(c, MACH_SEND_TIMED_OUT);
  }
  Parked parked{
      Op::Send,   std::nullopt, 0, 0, 0, port, std::make_unique<Message>(std::move(message)),
      thenReceive};
  park(c, std::move(parked), request.option, request.timeout, MACH_SEND_TIMEOUT);
  // Each id in this list whose connection is still open must have a parked send, because
  // wakeBlockedSenders and kill use it without a check.
  port->blockedSenders.push_back(c.id);
}

void Routing::sent(Connection &c, const std::optional<wire::ReceiveRequest> &thenReceive) {
  // A combined call gets one answer, the receive's; the success of its send is not reported
  // separately.
  if (thenReceive)
    receive(c, *thenReceive);
  else
    connections_.reply(c, KERN_SUCCESS);
}

void Routing::park(Connection &c, Parked parked, uint32_t option, uint32_t timeout, uint32_t flag) {
  // The flag is the send's or the receive's timeout bit. Without it the timeout value is ignored
  // and the wait has no deadline.
  if (option & flag)
    parked.deadline = Clock::now() + std::chrono::milliseconds(timeout);
  c.parked = std::move(parked);
}

void Routing::enqueue(const std::shared_ptr<Port> &port, Message message) {
  port->queue.push_back(std::move(message));
  // Watchers are told the queue's length with the new message counted, even if a waiting receiver
  // takes that message straight afterwards.
  std::erase_if(port->watchers, [&](ConnectionId id) {
    Connection *watcher = connections_.find(id);
    if (watcher)
      connections_.notice(*watcher, static_cast<uint32_t>(port->queue.size()));
    return !watcher;
  });
  if (!port->receiver)
    return;
  for (ConnectionId id : port->receiver->connections) {
    Connection *connection = connections_.find(id);
    if (connection && connection->parked && connection->parked->op == Op::Receive &&
        connection->parked->port == port) {
      // The request is taken off the connection before the delivery, because deliver can wake a
      // sender and so enter enqueue again for this port; a receive still parked would be matched a
      // second time. One message serves one receiver, hence the return.
      Parked parked = std::move(*connection->parked);
      connection->parked.reset();
      deliver(*connection, port, parked.receiveName, parked.receiveLimit, parked.receiveOption);
      return;
    }
  }
}

// Receiving.

void Routing::receive(Connection &c, const wire::ReceiveRequest &request) {
  Right *right = c.task->find(request.name);
  if (!right || !right->receive) {
    connections_.complain(c, "a receive on a name without a receive right");
    return connections_.reply(c, MACH_RCV_INVALID_NAME);
  }
  // Format 0 is the one that appendTrailer writes.
  if (request.option & MACH_RCV_TRAILER_TYPE(0xf)) {
    connections_.complain(c, "a receive that asks for a trailer format the kernel does not have");
    return connections_.reply(c, MACH_RCV_INVALID_TRAILER);
  }
  std::shared_ptr<Port> port = right->port;
  // The queue is looked at before the timeout, so a receive with a timeout of zero still gets a
  // message that is already there.
  if (!port->queue.empty())
    return deliver(c, port, request.name, request.limit, request.option);
  if ((request.option & MACH_RCV_TIMEOUT) && request.timeout == 0)
    return connections_.reply(c, MACH_RCV_TIMED_OUT);
  park(c,
       Parked{Op::Receive, std::nullopt, request.name, request.limit, request.option, port, nullptr,
              std::nullopt},
       request.option, request.timeout, MACH_RCV_TIMEOUT);
}

void Routing::deliver(Connection &c, const std::shared_ptr<Port> &port, uint32_t receiveName,
                      uint32_t limit, uint32_t option) {
  // The queue must not be empty. The message leaves it and uses up a sequence number even if it
  // then proves too large for the receiver.
  Message message = std::move(port->queue.front());
  port->queue.pop_front();
  const uint32_t seqno = port->seqno++;
  const uint32_t size = static_cast<uint32_t>(message.bytes.size());
  const uint32_t trailerSize = REQUESTED_TRAILER_SIZE(option);
  // Widened so that the sum cannot wrap. A message of 100 bytes with an 8-byte trailer needs a
  // limit of 108; with 107 it is destroyed, and the reply's value says 108.
  if (uint64_t(size) + trailerSize > limit) {
    connections_.reply(c, MACH_RCV_TOO_LARGE, size + trailerSize);
  } else {
    Task &task = *c.task;
    mach_msg_header_t header;
    std::memcpy(&header, message.bytes.data(), sizeof header);
    // The reply right arrives in the receiver's own name space.
    uint32_t replyName = 0;
    // The port may have died while the message was queued; the receiver then gets the dead name,
    // which is not 0, so the type of the right stays in the header.
    if (message.reply.port)
      replyName = message.reply.port->dead() ? MACH_PORT_DEAD
                  : message.reply.type == MACH_MSG_TYPE_PORT_SEND_ONCE
                      ? task.insertSendOnceRight(message.reply.port)
                      : task.insertSendRight(message.reply.port);
    // Of the sender's bits only the complex flag survives; the dispositions it named made sense in
    // its own name space only.
    header.msgh_bits = (header.msgh_bits & MACH_MSGH_BITS_COMPLEX) |
                       MACH_MSGH_BITS(replyName ? message.reply.type : 0, 0);
    header.msgh_size = size;
    header.msgh_remote_port = replyName;
    header.msgh_local_port = receiveName;
    header.msgh_voucher_port = 0;
    std::memcpy(message.bytes.data(), &header, sizeof header);
    // Follows the header's rewrite, and msgh_size keeps the size without the trailer. The reply
    // gives both: its value is the bare size, its length includes the trailer.
    appendTrailer(message, seqno, trailerSize);
    std::vector<int> fds;
    for (const Region &region : message.regions)
      fds.push_back(region.fd);
    connections_.reply(c, KERN_SUCCESS, size, 0, message.bytes.data(),
                       static_cast<uint32_t>(message.bytes.size()), fds);
  }
  // The files still belong to the message while the reply is made, so they are closed only after
  // it.
  destroyMessage(message);
  wakeBlockedSenders(port);
}

// Waking: a blocked sender's message goes in as soon as there is room.
void Routing::wakeBlockedSenders(const std::shared_ptr<Port> &port) {
  while (!port->blockedSenders.empty()) {
    // Tested again on each round, because enqueue may hand the message to a waiting receiver and
    // come back into this function, changing both the queue and the list.
    if (limitedCount(*port) >= MACH_PORT_QLIMIT_DEFAULT)
      return;
    Connection *sender = connections_.find(port->blockedSenders.front());
    port->blockedSenders.pop_front();
    if (!sender)
      continue;
    Parked parked = std::move(*sender->parked);
    // Cleared before sent runs, since sent may park the same connection again for its receive, and
    // clearing later would lose that request.
    sender->parked.reset();
    enqueue(port, std::move(*parked.message));
    sent(*sender, parked.thenReceive);
  }
}

void Routing::watch(Connection &c, uint32_t name) {
  Right *right = c.task->find(name);
  if (c.role != Role::Watcher || !right || !right->receive) {
    connections_.complain(c, "a watch without a watcher connection or a receive right");
    return connections_.reply(c, KERN_INVALID_RIGHT);
  }
  Port &port = *right->port;
  port.watchers.push_back(c.id);
  connections_.reply(c, KERN_SUCCESS);
  // Messages queued before the watch began would otherwise go unnoticed until the next one came.
  // The reply goes first, so the notice follows it.
  if (!port.queue.empty())
    connections_.notice(c, static_cast<uint32_t>(port.queue.size()));
}

void Routing::kill(const std::shared_ptr<Port> &port) {
  // Kept before it is cleared, because the waiting receivers are found through the task's
  // connections.
  Task *owner = port->receiver;
  port->receiver = nullptr;
  for (Message &message : port->queue)
    destroyMessage(message);
  port->queue.clear();
  for (ConnectionId id : port->blockedSenders)
    if (Connection *sender = connections_.find(id)) {
      destroyMessage(*sender->parked->message);
      // A receive that was to follow this send is dropped with it; the sender hears only that the
      // destination is invalid.
      sender->parked.reset();
      connections_.reply(*sender, MACH_SEND_INVALID_DEST);
    }
  port->blockedSenders.clear();
  port->watchers.clear();
  if (owner)
    for (ConnectionId id : owner->connections) {
      Connection *connection = connections_.find(id);
      if (connection && connection->parked && connection->parked->op == Op::Receive &&
          connection->parked->port == port) {
        // Unlike enqueue, which stops at the first match, this answers every connection that waits
        // on the port.
        connection->parked.reset();
        connections_.reply(*connection, MACH_RCV_PORT_DIED);
      }
    }
}

// Parked requests.

std::optional<Clock::time_point> Routing::nextDeadline() const {
  std::optional<Clock::time_point> next;
  for (ConnectionId id : connections_.ids()) {
    const Connection &c = *connections_.find(id);
    // Requests parked without a timeout do not count; if there are no others, the result is empty.
    if (c.parked && c.parked->deadline)
      next = next ? std::min(*next, *c.parked->deadline) : *c.parked->deadline;
  }
  return next;
}

void Routing::expireParked() {
  const auto now = Clock::now();
  for (ConnectionId id : connections_.ids()) {
    Connection &c = *connections_.find(id);
    // A deadline equal to now has passed.
    if (!c.parked || !c.parked->deadline || *c.parked->deadline > now)
      continue;
    // Read first, because abandonParked clears the request that tells a receive from a send.
    const bool receiving = c.parked->op == Op::Receive;
    abandonParked(c);
    connections_.reply(c, receiving ? MACH_RCV_TIMED_OUT : MACH_SEND_TIMED_OUT);
  }
}

// Sends no answer; that is left to the caller. A parked send must also leave the port's list, or a
// later wake would look for a request that is gone. A parked receive is in no list, and with
// nothing parked this does nothing.
void Routing::abandonParked(Connection &connection) {
  if (connection.parked && connection.parked->op == Op::Send) {
    std::erase(connection.parked->port->blockedSenders, connection.id);
    destroyMessage(*connection.parked->message);
  }
  connection.parked.reset();
}

} // namespace bm::deviced
