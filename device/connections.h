// deviced's connections, one table of them: every other table names a connection by its id, so
// a connection that has closed is simply not found, never a dangling pointer.
#pragma once

#include "bm/wire/protocol.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bm::deviced {

using Clock = std::chrono::steady_clock;
using wire::Op;
using wire::Role;

struct Port;
struct Task;
struct Message;

enum class ConnectionId : uint64_t {};

// A request waiting for a message (Receive) or for room in a queue (Send).
struct Parked {
  Op op;
  std::optional<Clock::time_point> deadline;
  uint32_t receiveName = 0;
  uint32_t receiveLimit = 0;
  uint32_t receiveOption = 0; // Receive: the trailer it asks for
  std::shared_ptr<Port> port;
  std::unique_ptr<Message> message; // Send: the message waiting for room
  // Send: the receive that follows once the message is queued (mach_msg with MACH_RCV_MSG).
  std::optional<wire::ReceiveRequest> thenReceive;
};

struct Connection {
  ConnectionId id{};
  int fd = -1;
  Role role = Role::Thread;
  Task *task = nullptr; // set at hello, cleared when the task ends
  std::optional<Parked> parked;
  bool closing = false; // closed by the server at the end of this round
};

class Connections {
public:
  ~Connections();
  // A new connection on fd, which the table closes when the connection is removed.
  Connection &add(int fd);
  // The connection, or nullptr once it has been removed.
  Connection *find(ConnectionId id);
  const Connection *find(ConnectionId id) const;
  Connection *findFd(int fd);
  void remove(ConnectionId id);
  // Every connection, oldest first.
  std::vector<ConnectionId> ids() const;
  bool empty() const { return table_.empty(); }

  // Writes one reply; a client that does not read its replies is closed rather than allowed to
  // stall the device.
  void reply(Connection &connection, int32_t result, uint32_t value = 0, uint32_t kind = 0,
             const void *bytes = nullptr, uint32_t length = 0, const std::vector<int> &fds = {});
  // Tells a watcher connection how many messages wait on a port.
  void notice(Connection &watcher, uint32_t queued);
  // Logs a refused request once, naming the process that sent it.
  void complain(const Connection &connection, const std::string &what) const;

private:
  std::map<ConnectionId, std::unique_ptr<Connection>> table_;
  uint64_t nextId_ = 1;
};

} // namespace bm::deviced
