/*
 * Answers the request packets of all clients. Kernel::handle checks a packet's size, sender state
 * and memory files, copies its fixed part into a typed request and hands it to the piece that owns
 * the table concerned. Results go back through connections_.reply, except where routing takes over
 * a send, receive or watch. A connection must say hello first, which ties it to a Task; the later
 * handlers dereference that task without a check. Teardown runs from close through endTask to
 * killPort, so that no table keeps a connection, task or port that has ended.
 */
#include "kernel.h"

#include <servers/bootstrap_defs.h>

#include <algorithm>
#include <cstring>

namespace bm::deviced {

// routing_ is declared before bootstrap_, so it already exists when it makes this port. The port
// has no receiver because requests to it are answered here and no task reads its queue.
Kernel::Kernel() : bootstrap_(routing_.newPort(nullptr)) {}

Kernel::~Kernel() {
  // The order of the ids does not matter. Closing a task connection sets the task of its siblings
  // to null, so their own close only removes them; a sibling closed earlier has already left the
  // task's list.
  for (ConnectionId id : connections_.ids())
    if (Connection *connection = connections_.find(id))
      close(*connection);
}

void Kernel::handle(Connection &c, const uint8_t *packet, size_t size, std::vector<int> &fds) {
  // Logs and answers in one step. Callers return right after it, because a request must not get a
  // second answer.
  auto refuse = [&](const char *why, int32_t result = KERN_INVALID_ARGUMENT) {
    connections_.complain(c, why);
    connections_.reply(c, result);
  };
  // The packet is raw bytes, so the header and every fixed part are copied out with memcpy instead
  // of being read through a cast pointer.
  wire::Header header{};
  if (size < sizeof header)
    return refuse("a truncated request");
  std::memcpy(&header, packet, sizeof header);
  if (header.size != size)
    return refuse("a request whose size field does not match the packet");
  // Past this check c.task is set for everything but Hello, which the cases below rely on when
  // they use *c.task.
  if (!c.task && header.op != Op::Hello)
    return refuse("a request before hello");
  // Each request's fixed part must be there in full.
  auto fixed = [&](auto &request) {
    // Only a packet that is too short fails here; requests with a variable tail check their exact
    // size themselves. On false the answer has already been sent, so the caller just returns.
    if (size < sizeof request) {
      refuse("a truncated request");
      return false;
    }
    std::memcpy(&request, packet, sizeof request);
    return true;
  };
  // Send may bring several files, PasteboardSet at most one. Refused files stay in fds unchanged
  // and so still belong to the caller.
  if (!fds.empty() && header.op != Op::Send && !(header.op == Op::PasteboardSet && fds.size() == 1))
    return refuse("memory files beside a request that takes none");
  switch (header.op) {
  case Op::Hello: {
    wire::HelloRequest request{};
    if (fixed(request))
      hello(c, request);
    return;
  }
  case Op::PortAllocate:
  case Op::PortInsertRight:
  case Op::PortDeallocate:
  case Op::PortModRefs:
  case Op::PortGetRefs: {
    wire::PortRequest request{};
    if (fixed(request))
      portRequest(c, header.op, request);
    return;
  }
  case Op::SpecialPort:
    return connections_.reply(c, KERN_SUCCESS, bootstrap_.specialPort(*c.task));
  case Op::PortNames:
    return portNames(c);
  case Op::Send:
    // The sender's identity comes from the task table, not from the packet, so a client cannot put
    // another one into its message.
    return routing_.send(c, packet, size, fds, senderOf(*c.task));
  case Op::Receive: {
    wire::ReceiveRequest request{};
    if (fixed(request))
      routing_.receive(c, request);
    return;
  }
  case Op::BootstrapRegister:
  case Op::BootstrapLookUp:
  case Op::SandboxCheck:
  case Op::RocketUnlock:
  case Op::RocketLookUp:
  case Op::Watch:
  case Op::NotifyObserve:
  case Op::NotifyPost: {
    wire::NameRequest request{};
    if (fixed(request))
      nameRequest(c, header.op, request);
    return;
  }
  case Op::PasteboardGet:
    // An item held in a file is answered with the descriptor and no text; a shorter one travels
    // inside the reply below. Descriptor 0 is valid, hence the comparison with 0.
    if (pasteboard_.file() >= 0)
      return connections_.reply(c, KERN_SUCCESS, pasteboard_.changeCount(), pasteboard_.kind(),
                                nullptr, 0, {pasteboard_.file()});
    return connections_.reply(c, KERN_SUCCESS, pasteboard_.changeCount(), pasteboard_.kind(),
                              pasteboard_.text().data(),
                              static_cast<uint32_t>(pasteboard_.text().size()));
  case Op::PasteboardSet:
    if (!fds.empty()) {
      wire::TextRequest request{};
      if (!fixed(request))
        return;
      // With a file the length describes the file, so nothing may follow the fixed part. The size
      // is tested first, because a successful set takes the file over and a malformed packet must
      // not get that far.
      if (size != sizeof request || !pasteboard_.set(request.kind, fds[0], request.length)) {
        connections_.complain(c, "a malformed pasteboard item");
        return connections_.reply(c, KERN_INVALID_ARGUMENT);
      }
      fds[0] = -1; // the pasteboard owns it now
      return connections_.reply(c, KERN_SUCCESS, pasteboard_.changeCount());
    }
    // Without a file the item's text follows the fixed part, the same layout as an event report.
    [[fallthrough]];
  case Op::EventReport: {
    wire::TextRequest request{};
    if (!fixed(request))
      return;
    // The match must be exact: a length of 5 needs a packet of sizeof request + 5 bytes. This
    // keeps the string built below inside the packet.
    if (request.length > wire::kMaxText || sizeof request + request.length != size)
      return refuse("a text whose length does not match the request");
    textRequest(
        c, header.op, request,
        std::string(reinterpret_cast<const char *>(packet) + sizeof request, request.length));
    return;
  }
  case Op::ProcPidPath: {
    wire::PidRequest request{};
    if (!fixed(request))
      return;
    // Any process may ask, as proc_pidpath answers any caller on the platform.
    const Task *task = tasks_.find(request.pid);
    // An unknown pid and a task without a recorded executable get the same answer, and neither is
    // logged as a malformed request.
    if (!task || task->executable.empty())
      return connections_.reply(c, KERN_INVALID_ARGUMENT);
    return connections_.reply(c, KERN_SUCCESS, 0, 0, task->executable.data(),
                              static_cast<uint32_t>(task->executable.size()));
  }
  case Op::PowerState:
  case Op::PowerSleep:
  case Op::PowerWake:
  case Op::PowerLock:
    return powerRequest(c, header.op, packet, size);
  case Op::EventsRead: {
    wire::EventsRequest request{};
    if (!fixed(request))
      return;
    const std::string lines = timeline_.read(request.from, wire::kMaxMessageSize);
    return connections_.reply(c, KERN_SUCCESS, static_cast<uint32_t>(timeline_.size()), 0,
                              lines.data(), static_cast<uint32_t>(lines.size()));
  }
  }
  // Every case above returns, so only an operation value that none of them names arrives here.
  refuse("an unknown operation");
}

// The first packet of a connection says its role; the task is known from the socket's peer.
void Kernel::hello(Connection &c, const wire::HelloRequest &request) {
  // The role is copied from the packet and can hold any value, so its range is checked. A task
  // already set means that an earlier hello succeeded.
  if (c.task || request.role < Role::Task || request.role > Role::Watcher) {
    connections_.complain(c, "a second or malformed hello");
    return connections_.reply(c, KERN_INVALID_ARGUMENT);
  }
  Task *task = tasks_.forPeer(c.fd);
  if (!task)
    return connections_.reply(c, KERN_FAILURE);
  const bool hasTaskConnection =
      std::any_of(task->connections.begin(), task->connections.end(), [&](ConnectionId id) {
        const Connection *other = connections_.find(id);
        return other && other->role == Role::Task;
      });
  // Equality means refusal in both directions: a Task role when a task connection exists (true and
  // true), or another role when none does (false and false). Each task thus has at most one task
  // connection, the one whose close ends it.
  if ((request.role == Role::Task) == hasTaskConnection) {
    connections_.complain(c, hasTaskConnection ? "a second task connection"
                                               : "a thread without its task");
    return connections_.reply(c, KERN_INVALID_TASK);
  }
  // The link is made from both sides and only after every check has passed; close and
  // brokenInvariant depend on the two agreeing.
  c.task = task;
  c.role = request.role;
  task->connections.push_back(c.id);
  // A task is born holding a send right to its bootstrap port, as it is on the platform; each
  // task_get_special_port adds a reference that its caller gives back.
  if (request.role == Role::Task)
    bootstrap_.specialPort(*task);
  connections_.reply(c, KERN_SUCCESS, static_cast<uint32_t>(task->sandboxed));
}

Sender Kernel::senderOf(const Task &task) const {
  // Remains the caller itself when it plays no other app or when no other task has that
  // identifier.
  const Task *sender = &task;
  // Hostile playing a compromised app sends as that app's running process, when it runs.
  if (!task.compromisedAs.empty())
    for (const auto &[pid, other] : tasks_.all())
      if (other->identifier == task.compromisedAs && other.get() != &task) {
        sender = other.get();
        break;
      }
  return {sender->uid, sender->gid, sender->pid};
}

void Kernel::portRequest(Connection &c, Op op, const wire::PortRequest &request) {
  Task &task = *c.task;
  // Allocation comes before the lookup because its name does not exist yet; the other operations
  // need a name the task already holds.
  if (op == Op::PortAllocate) {
    if (request.right != MACH_PORT_RIGHT_RECEIVE)
      return connections_.reply(c, KERN_INVALID_VALUE);
    return connections_.reply(c, KERN_SUCCESS, task.insertReceiveRight(routing_.newPort(&task)));
  }
  Right *right = task.find(request.name);
  if (!right) {
    connections_.complain(c, "a port name the process does not hold");
    return connections_.reply(c, KERN_INVALID_NAME);
  }
  if (op == Op::PortInsertRight)
    return connections_.reply(c, insertRight(task, *right, request.right));
  if (op == Op::PortDeallocate)
    return connections_.reply(c, deallocate(task, request.name, *right));
  if (op == Op::PortGetRefs) {
    uint32_t refs = 0;
    const int32_t result = getRefs(*right, request.right, refs);
    return connections_.reply(c, result, refs);
  }
  std::shared_ptr<Port> ended;
  const int32_t result = modRefs(task, request.name, *right, request.right, request.delta, ended);
  // modRefs sees only the task and the right, so it hands back a port that has to die. It is
  // killed before the reply, so the caller's next request already finds it gone.
  if (ended)
    killPort(ended);
  connections_.reply(c, result);
}

void Kernel::portNames(Connection &c) {
  std::vector<wire::PortName> names;
  for (const auto &[name, right] : c.task->names) {
    uint32_t type = 0;
    if (right.receive)
      type |= MACH_PORT_TYPE_RECEIVE;
    // The bits add up: a name with a receive right and two send references reports RECEIVE and
    // SEND together. The number of references is not part of the answer.
    if (right.sendRefs)
      type |= right.port->dead() ? MACH_PORT_TYPE_DEAD_NAME : MACH_PORT_TYPE_SEND;
    if (right.sendOnceRefs)
      type |= MACH_PORT_TYPE_SEND_ONCE;
    names.push_back({name, type});
  }
  // A list that is too large is refused whole, never cut short.
  if (names.size() * sizeof(wire::PortName) > wire::kMaxPacket)
    return connections_.reply(c, KERN_RESOURCE_SHORTAGE);
  connections_.reply(c, KERN_SUCCESS, uint32_t(names.size()), 0, names.data(),
                     uint32_t(names.size() * sizeof(wire::PortName)));
}

void Kernel::nameRequest(Connection &c, Op op, wire::NameRequest &request) {
  // Watch uses only the port, so it is answered before the checks on the text.
  if (op == Op::Watch)
    return routing_.watch(c, request.port);
  // A length below kNameSize leaves room for the terminator written below. It is tested before
  // memchr so that the search stays inside the text. An inner NUL is refused because the name is
  // later read as a C string and would silently become a shorter one.
  if (request.length == 0 || request.length >= wire::kNameSize ||
      std::memchr(request.text, 0, request.length)) {
    connections_.complain(c, "a name that is empty, too long or holds a NUL");
    // SandboxCheck reports failure as -1 instead of a kernel error code.
    return connections_.reply(c, op == Op::SandboxCheck ? -1 : KERN_INVALID_ARGUMENT);
  }
  request.text[request.length] = 0;
  const std::string name = request.text;
  Task &task = *c.task;
  switch (op) {
  case Op::BootstrapRegister:
    return connections_.reply(
        c,
        bootstrap_.registerService(task, request.port, static_cast<uint32_t>(request.value), name));
  case Op::BootstrapLookUp:
  case Op::RocketLookUp: {
    uint32_t found = 0;
    const int32_t result = bootstrap_.lookUp(task, request.port, name, found);
    return connections_.reply(c, result, found);
  }
  case Op::SandboxCheck:
    return connections_.reply(c, bootstrap_.sandboxCheck(tasks_, request.value, name));
  case Op::RocketUnlock:
    return connections_.reply(c, bootstrap_.unlock(task, name));
  case Op::NotifyObserve: {
    const Right *right = task.find(request.port);
    // A send right is not enough, or a process could subscribe a port that someone else receives
    // on.
    if (!right || !right->receive) {
      connections_.complain(c, "a notification port the process does not receive on");
      return connections_.reply(c, KERN_INVALID_RIGHT);
    }
    notifications_.observe(right->port, name);
    return connections_.reply(c, KERN_SUCCESS);
  }
  // NotifyPost is the one operation left that handle sends here. It succeeds even when nobody
  // observes the name.
  default:
    notifications_.post(name);
    return connections_.reply(c, KERN_SUCCESS);
  }
}

void Kernel::textRequest(Connection &c, Op op, const wire::TextRequest &request,
                         const std::string &text) {
  if (op == Op::PasteboardSet) {
    if (!pasteboard_.set(request.kind, text)) {
      connections_.complain(c, "a malformed pasteboard item");
      return connections_.reply(c, KERN_INVALID_ARGUMENT);
    }
    return connections_.reply(c, KERN_SUCCESS, pasteboard_.changeCount());
  }
  // The process name is taken from the task, so a client supplies only the event's text and cannot
  // report under another name.
  if (!timeline_.report(c.task->process, text)) {
    connections_.complain(c, "a malformed timeline event");
    return connections_.reply(c, KERN_INVALID_ARGUMENT);
  }
  connections_.reply(c, KERN_SUCCESS, static_cast<uint32_t>(timeline_.size()));
}

void Kernel::powerRequest(Connection &c, Op op, const uint8_t *packet, size_t size) {
  wire::PowerRequest request{};
  if (size < sizeof request) {
    connections_.complain(c, "a truncated request");
    return connections_.reply(c, KERN_INVALID_ARGUMENT);
  }
  std::memcpy(&request, packet, sizeof request);
  const bool withPids = op == Op::PowerSleep;
  // Only PowerSleep may list pids; the others must give a count of 0. The size must then match
  // exactly: three pids need sizeof request + 12 bytes. The cast makes the product a size_t.
  if ((withPids ? request.count > wire::kMaxPowerPids : request.count != 0) ||
      size != sizeof request + size_t(request.count) * sizeof(int32_t)) {
    connections_.complain(c, "a power request whose pids do not match its size");
    return connections_.reply(c, KERN_INVALID_ARGUMENT);
  }
  switch (op) {
  case Op::PowerSleep: {
    std::vector<int32_t> pids(request.count);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!pids.empty())
      std::memcpy(pids.data(), packet + sizeof request, pids.size() * sizeof(int32_t));
    return connections_.reply(c, power_.sleep(*c.task, tasks_, pids.data(), request.count));
  }
  case Op::PowerWake:
    return connections_.reply(c, power_.wake(*c.task));
  case Op::PowerLock:
    return connections_.reply(c, power_.setLocked(*c.task, request.value));
  default:
    return connections_.reply(c, KERN_SUCCESS, power_.state());
  }
}

void Kernel::close(Connection &connection) {
  // These are copied first because the connection must not be touched after remove. The parked
  // request is abandoned while the connection still exists. The id leaves the task's list before
  // endTask walks it.
  Task *task = connection.task;
  const ConnectionId id = connection.id;
  const Role role = connection.role;
  routing_.abandonParked(connection);
  connections_.remove(id);
  if (task) {
    std::erase(task->connections, id);
    if (role == Role::Task)
      endTask(*task);
  }
}

void Kernel::endTask(Task &task) {
  // The task's other connections go with it, closed by the server at the end of its round.
  for (ConnectionId id : task.connections)
    if (Connection *connection = connections_.find(id)) {
      // The Task is about to be erased. With the pointer null, the later close of this connection
      // skips the task's teardown instead of reaching into a freed object.
      connection->task = nullptr;
      connection->closing = true;
      routing_.abandonParked(*connection);
    }
  // Ports refer to their receiver by plain pointer, so they are killed while the task still
  // exists. Erasing the task comes last.
  for (const auto &port : task.clear())
    killPort(port);
  power_.forget(task.pid);
  tasks_.erase(task.pid);
}

void Kernel::killPort(const std::shared_ptr<Port> &port) {
  routing_.kill(port);
  bootstrap_.forget(port);
  // Returns at once for a port that never observed a name, so most ports cost no search here.
  notifications_.forget(port);
}

std::string Kernel::brokenInvariant() const {
  for (const auto &[pid, task] : tasks_.all()) {
    if (task->pid != pid)
      return "a task filed under another pid";
    for (const auto &[name, right] : task->names) {
      if (!right.port)
        return "a name without a port";
      if (!right.receive && !right.sendRefs && !right.sendOnceRefs)
        return "a name that holds no right";
      if (right.receive && right.port->receiver != task.get())
        return "a receive right of a port that another task receives";
      // A name holding only send-once rights is exempt, since nameOf maps a port to the single
      // name its send and receive rights share.
      if (right.receive || right.sendRefs) {
        auto reverse = task->nameOf.find(right.port.get());
        if (reverse == task->nameOf.end() || reverse->second != name)
          return "a send or receive right whose port maps to another name";
      }
    }
    // The opposite direction of the check above: it catches an entry left in nameOf after its name
    // was dropped or given to another port.
    for (const auto &[port, name] : task->nameOf) {
      auto found = task->names.find(name);
      if (found == task->names.end() || found->second.port.get() != port)
        return "a port that maps to a name of another port";
    }
    for (ConnectionId id : task->connections) {
      const Connection *connection = connections_.find(id);
      if (!connection || connection->task != task.get())
        return "a task's connection that the device does not hold";
    }
  }
  for (ConnectionId id : connections_.ids()) {
    const Connection &connection = *connections_.find(id);
    const Task *task = connection.task;
    // The pid must be filed and lead to this very Task object, and the id must be listed exactly
    // once; a duplicate is as wrong as a missing entry.
    if (task && (!tasks_.all().contains(task->pid) || tasks_.all().at(task->pid).get() != task ||
                 std::count(task->connections.begin(), task->connections.end(), id) != 1))
      return "a connection whose task does not list it once";
    if (connection.parked && connection.parked->op == Op::Send) {
      // Only this direction is checked: a parked send must be listed by its port, while extra ids
      // in the port's list are not reported.
      const auto &blocked = connection.parked->port->blockedSenders;
      if (std::find(blocked.begin(), blocked.end(), id) == blocked.end())
        return "a waiting send that its port does not know of";
    }
  }
  for (const auto &[name, port] : bootstrap_.services()) {
    if (!port || port->dead())
      return "a service with a dead port";
    const Task *receiver = port->receiver;
    if (!receiver) // the bootstrap port itself
      continue;
    auto reverse = receiver->nameOf.find(port.get());
    // The at call cannot miss for a filed task, because the loop over the tasks has already shown
    // that each nameOf entry leads to an existing name.
    if (reverse == receiver->nameOf.end() || !receiver->names.at(reverse->second).receive)
      return "a service whose receiver holds no receive right";
  }
  return {};
}

} // namespace bm::deviced
