// deviced's kernel: the device's tables, each owned by one piece (connections, tasks and their
// name spaces, routing, bootstrap, notifications, pasteboard, timeline, power), and the requests
// that read and change them. No client is trusted: every malformed request is answered with the
// platform's error code and logged once, and leaves deviced and every other client working.
#pragma once

#include "bootstrap.h"
#include "connections.h"
#include "notifications.h"
#include "pasteboard.h"
#include "power.h"
#include "routing.h"
#include "tasks.h"
#include "timeline.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bm::deviced {

class Kernel {
public:
  Kernel();
  // Every connection ends as its process would end: rights, queued messages and memory files
  // are given back.
  ~Kernel();

  Connections &connections() { return connections_; }
  Timeline &timeline() { return timeline_; }
  Routing &routing() { return routing_; }
  Tasks &tasks() { return tasks_; }
  Power &power() { return power_; }

  // Answers one request packet (or parks it); fds are the memory files that came beside it, and
  // those it keeps are set to -1.
  void handle(Connection &c, const uint8_t *packet, size_t size, std::vector<int> &fds);
  // The connection ends; a task connection takes its task, and the task's other connections,
  // with it.
  void close(Connection &connection);
  // The first broken rule of the tables (names, rights, ports, connections), or empty.
  std::string brokenInvariant() const;

private:
  void hello(Connection &c, const wire::HelloRequest &request);
  void portRequest(Connection &c, Op op, const wire::PortRequest &request);
  // mach_port_names: every name of the caller's space and what it holds.
  void portNames(Connection &c);
  void nameRequest(Connection &c, Op op, wire::NameRequest &request);
  void textRequest(Connection &c, Op op, const wire::TextRequest &request, const std::string &text);
  void endTask(Task &task);
  // Who the kernel says sent a message of the task.
  Sender senderOf(const Task &task) const;
  void powerRequest(Connection &c, Op op, const uint8_t *packet, size_t size);
  // A port dies everywhere: its queue, its waiters, its services and its observers.
  void killPort(const std::shared_ptr<Port> &port);

  Connections connections_;
  Tasks tasks_;
  Routing routing_{connections_};
  Bootstrap bootstrap_;
  Notifications notifications_{routing_};
  Pasteboard pasteboard_;
  Timeline timeline_;
  Power power_;
};

} // namespace bm::deviced
