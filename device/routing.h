// Message routing: ports, sends (queued, or parked while the queue is full), receives (answered,
// or parked until a message comes), watchers told of queued messages, and a port's death.
#pragma once

#include "connections.h"
#include "port.h"

#include <mach/message.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace bm::deviced {

class Routing {
public:
  explicit Routing(Connections &connections) : connections_(connections) {}

  std::shared_ptr<Port> newPort(Task *receiver);
  // mach_msg's send: the request's message with one memory file per out-of-line region, stamped
  // with its sender as the kernel knows it.
  void send(Connection &c, const uint8_t *packet, size_t size, std::vector<int> &fds,
            const Sender &sender);
  void receive(Connection &c, const wire::ReceiveRequest &request);
  // Queues a message and hands it to a receiver that waits for it.
  void enqueue(const std::shared_ptr<Port> &port, Message message);
  // A watcher connection hears of every message queued on the port from now on.
  void watch(Connection &c, uint32_t name);
  // The port dies: its queue is destroyed, its waiting senders and receivers are answered.
  void kill(const std::shared_ptr<Port> &port);

  // Parked requests: the earliest deadline, answering those that have passed, and dropping what
  // a connection waits for (a waiting message is destroyed, unsent).
  std::optional<Clock::time_point> nextDeadline() const;
  void expireParked();
  void abandonParked(Connection &connection);

private:
  // The steps of a send; each answers the sender and gives false when it refuses.
  struct Route {
    Task &task;
    mach_msg_header_t header;
    const uint8_t *bytes;
    size_t length;
    uint32_t remoteType;
    uint32_t localType;
    std::shared_ptr<Port> port;
  };
  bool checkSize(Connection &c, size_t length);
  bool findDestination(Connection &c, Route &route);
  bool takeReplyRight(Connection &c, const Route &route, Message &message);
  bool takeRegions(Connection &c, const Route &route, std::vector<int> &fds, Message &message);
  void useMovedRights(const Route &route);
  void queueOrPark(Connection &c, const wire::SendRequest &request, const Route &route,
                   Message message);

  // The send is done: the sender is answered, or goes on to the receive it asked for.
  void sent(Connection &c, const std::optional<wire::ReceiveRequest> &thenReceive);
  void deliver(Connection &c, const std::shared_ptr<Port> &port, uint32_t receiveName,
               uint32_t limit, uint32_t option);
  void wakeBlockedSenders(const std::shared_ptr<Port> &port);
  void park(Connection &c, Parked parked, uint32_t option, uint32_t timeout, uint32_t flag);

  Connections &connections_;
  uint64_t nextPortId_ = 1;
};

} // namespace bm::deviced
