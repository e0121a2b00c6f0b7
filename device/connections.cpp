/*
 * Owns the sockets of the device's clients and sends packets to them without blocking. add takes
 * over a descriptor and gives it a fresh id, and remove or the destructor closes it. A failed send
 * in reply or notice only sets closing, so the caller's reference stays valid until the connection
 * is removed.
 */
#include "connections.h"

#include "bm/wire/packet.h"
#include "port.h"
#include "space.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace bm::deviced {

Connections::~Connections() {
  for (auto &[id, connection] : table_)
    ::close(connection->fd);
}

Connection &Connections::add(int fd) {
  auto connection = std::make_unique<Connection>();
  // Ids rise from 1 and are not reused, so an old id cannot reach a newer connection, and the
  // map's order is by age.
  connection->id = ConnectionId{nextId_++};
  connection->fd = fd;
  // Taken before the move; the object stays at its heap address while the table changes, so the
  // reference holds until removal.
  Connection &added = *connection;
  table_[added.id] = std::move(connection);
  return added;
}

Connection *Connections::find(ConnectionId id) {
  auto found = table_.find(id);
  return found == table_.end() ? nullptr : found->second.get();
}

const Connection *Connections::find(ConnectionId id) const {
  auto found = table_.find(id);
  return found == table_.end() ? nullptr : found->second.get();
}

Connection *Connections::findFd(int fd) {
  for (auto &[id, connection] : table_)
    if (connection->fd == fd)
      return connection.get();
  return nullptr;
}

// An unknown id is ignored, so a second removal cannot close a descriptor number that the system
// has since given to another socket.
void Connections::remove(ConnectionId id) {
  auto found = table_.find(id);
  if (found == table_.end())
    return;
  ::close(found->second->fd);
  table_.erase(found);
}

// A copy, so a caller can remove connections while going through it.
std::vector<ConnectionId> Connections::ids() const {
  std::vector<ConnectionId> ids;
  ids.reserve(table_.size());
  for (const auto &[id, connection] : table_)
    ids.push_back(id);
  return ids;
}

void Connections::reply(Connection &connection, int32_t result, uint32_t value, uint32_t kind,
                        const void *bytes, uint32_t length, const std::vector<int> &fds) {
  wire::Reply head{result, value, kind, length};
  // Header and payload go out as one packet. With length 0 only the header is sent, so bytes may
  // be null.
  iovec vectors[2] = {{&head, sizeof head}, {const_cast<void *>(bytes), length}};
  if (!wire::sendPacket(connection.fd, vectors, length ? 2 : 1, fds, MSG_DONTWAIT))
    connection.closing = true;
}

void Connections::notice(Connection &watcher, uint32_t queued) {
  // A watcher with notices still unread will drain the port anyway: a full socket only means
  // this notice is not needed.
  wire::Reply head{KERN_SUCCESS, queued, 0, 0};
  iovec vector{&head, sizeof head};
  // Unlike in reply, a full socket is no reason to close; other errors are.
  if (!wire::sendPacket(watcher.fd, &vector, 1, {}, MSG_DONTWAIT) && errno != EAGAIN &&
      errno != EWOULDBLOCK)
    watcher.closing = true;
}

void Connections::complain(const Connection &connection, const std::string &what) const {
  // There is no task before hello or after the task ends; the log then shows unknown[0].
  const Task *task = connection.task;
  std::fprintf(stderr, "deviced: refused from %s[%d]: %s\n",
               task ? task->process.c_str() : "unknown", task ? task->pid : 0, what.c_str());
}

} // namespace bm::deviced
