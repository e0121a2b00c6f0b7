// deviced's connections: the socket, the loop, the identity of each process, and the device's
// shared services (Darwin notifications, the general pasteboard, the timeline).
#include "bm/wire/packet.h"
#include "device.h"

#include "objc/bridge.h"
#include "objc/property_list.h"

#include <mach/message.h>
#include <servers/bootstrap_defs.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace bm::device {
namespace {

// Processes that the device's sandbox leaves free; every other app is sandboxed.
const std::set<std::string> &privilegedApps() {
  static const std::set<std::string> apps{"com.apple.springboard", "com.apple.backboardd",
                                          "com.apple.Preferences"};
  return apps;
}

// The bundle identifier of the app whose executable path is given; empty for a plain tool.
std::string appIdentifier(const std::string &executable) {
  const auto app = executable.rfind(".app/");
  if (app == std::string::npos)
    return {};
  objc::AutoreleasePool pool;
  id info = objc::readPropertyList(executable.substr(0, app + 4) + "/Resources/Info-gnustep.plist");
  id identifier =
      objc::send<id>(info, objc::selector<"objectForKey:">(), objc::nsstring("CFBundleIdentifier"));
  return objc::isKindOf(identifier, objc_getClass("NSString")) ? objc::utf8(identifier)
                                                               : std::string();
}

std::string format(const Event &event) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%.3f", event.seconds);
  return std::string(stamp) + "\t" + event.process + "\t" + event.line + "\n";
}

} // namespace

Device::Device(std::string root) : root_(std::move(root)) {
  socketPath_ = (std::filesystem::path(root_) / kSocketName).string();
  bootstrapPort_ = std::make_shared<Port>();
  bootstrapPort_->id = nextPortId_++;
  bootstrapPort_->bootstrap = true;
}

Device::~Device() {
  // Every connection ends as its process would end: rights, queued messages and memory files
  // are given back.
  while (!connections_.empty())
    close(*connections_.front());
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(socketPath_.c_str());
  }
  if (timelineFd_ >= 0)
    ::close(timelineFd_);
}

bool Device::listen() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath_.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "deviced: socket path too long: %s\n", socketPath_.c_str());
    return false;
  }
  std::strcpy(address.sun_path, socketPath_.c_str());
  ::unlink(socketPath_.c_str());
  listenFd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr *>(&address), sizeof address) ||
      ::listen(listenFd_, 64)) {
    std::fprintf(stderr, "deviced: cannot listen on %s: %s\n", socketPath_.c_str(),
                 std::strerror(errno));
    return false;
  }
  timelineFd_ = ::open((std::filesystem::path(root_) / "timeline.log").c_str(),
                       O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  return true;
}

void Device::run() {
  // A device lives as long as whoever started it: a test or bmsim that ends, however it ends,
  // takes its device with it.
  const pid_t parent = ::getppid();
  std::vector<pollfd> fds;
  while (::getppid() == parent) {
    fds.clear();
    fds.push_back({listenFd_, POLLIN, 0});
    for (const auto &connection : connections_)
      // A parked request is answered before the next is read; hang-ups are still seen.
      fds.push_back({connection->fd, static_cast<short>(connection->parked ? 0 : POLLIN), 0});
    int ready = ::poll(fds.data(), fds.size(), pollTimeout());
    if (ready < 0 && errno != EINTR)
      return;
    expireParked();
    if (ready <= 0)
      continue;
    if (fds[0].revents & POLLIN)
      accept();
    // Hang-ups first: a process that has exited is gone before any request that followed its
    // exit is served, as when the kernel tears a task down.
    std::vector<Connection *> readable;
    for (size_t i = 1; i < fds.size(); ++i) {
      Connection *connection = connections_[i - 1].get();
      if (fds[i].revents & (POLLHUP | POLLERR))
        connection->closing = true;
      else if (fds[i].revents & POLLIN)
        readable.push_back(connection);
    }
    closeFinished();
    for (Connection *connection : readable)
      if (!connection->closing)
        readFrom(*connection);
    closeFinished();
  }
}

void Device::closeFinished() {
  for (size_t i = 0; i < connections_.size();) {
    if (connections_[i]->closing)
      close(*connections_[i]);
    else
      ++i;
  }
}

int Device::pollTimeout() const {
  std::optional<Clock::time_point> next;
  for (const auto &connection : connections_)
    if (connection->parked && connection->parked->deadline)
      next = next ? std::min(*next, *connection->parked->deadline) : *connection->parked->deadline;
  constexpr int kParentCheck = 500; // ms between looks at whether the parent still lives
  if (!next)
    return kParentCheck;
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(wait, 0, kParentCheck));
}

void Device::expireParked() {
  const auto now = Clock::now();
  for (const auto &connection : connections_) {
    Connection &c = *connection;
    if (!c.parked || !c.parked->deadline || *c.parked->deadline > now)
      continue;
    const bool receiving = c.parked->op == Op::Receive;
    abandonParked(c);
    reply(c, receiving ? MACH_RCV_TIMED_OUT : MACH_SEND_TIMED_OUT);
  }
}

void Device::abandonParked(Connection &connection) {
  if (connection.parked && connection.parked->op == Op::Send) {
    auto &blocked = connection.parked->port->blockedSenders;
    blocked.erase(std::remove(blocked.begin(), blocked.end(), &connection), blocked.end());
    destroyMessage(connection.parked->message);
  }
  connection.parked.reset();
}

void Device::accept() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
      return;
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connections_.push_back(std::move(connection));
  }
}

void Device::adopt(int fd) {
  auto connection = std::make_unique<Connection>();
  connection->fd = fd;
  connections_.push_back(std::move(connection));
}

bool Device::serve(int fd) {
  auto found = std::find_if(connections_.begin(), connections_.end(),
                            [&](const auto &held) { return held->fd == fd; });
  if (found == connections_.end())
    return false;
  if (!(*found)->parked)
    readFrom(**found);
  closeFinished();
  return std::any_of(connections_.begin(), connections_.end(),
                     [&](const auto &held) { return held->fd == fd; });
}

void Device::readFrom(Connection &connection) {
  if (connection.closing)
    return;
  static uint8_t packet[kMaxPacket + 1];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
  iovec vector{packet, sizeof packet};
  msghdr header{};
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t size = ::recvmsg(connection.fd, &header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  if (size == 0 || (size < 0 && errno != EAGAIN && errno != EINTR)) {
    connection.closing = true;
    return;
  }
  if (size < 0)
    return;
  std::vector<int> fds;
  for (cmsghdr *message = CMSG_FIRSTHDR(&header); message; message = CMSG_NXTHDR(&header, message))
    if (message->cmsg_level == SOL_SOCKET && message->cmsg_type == SCM_RIGHTS) {
      size_t count = (message->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      const int *received = reinterpret_cast<const int *>(CMSG_DATA(message));
      fds.insert(fds.end(), received, received + count);
    }
  if (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
    complain(connection, "a packet larger than allowed");
    reply(connection, MACH_SEND_TOO_LARGE);
  } else {
    handle(connection, packet, static_cast<size_t>(size), fds);
  }
  for (int fd : fds)
    if (fd >= 0)
      ::close(fd);
}

void Device::reply(Connection &connection, int32_t result, uint32_t value, uint32_t kind,
                   const void *bytes, uint32_t length, const std::vector<int> &fds) {
  Reply head{result, value, kind, length};
  iovec vectors[2] = {{&head, sizeof head}, {const_cast<void *>(bytes), length}};
  // A client that does not read its replies is dropped rather than allowed to stall the device.
  if (!sendPacket(connection.fd, vectors, length ? 2 : 1, fds, MSG_DONTWAIT))
    connection.closing = true;
}

void Device::complain(Connection &connection, const std::string &what) {
  const Task *task = connection.task;
  std::fprintf(stderr, "deviced: refused from %s[%d]: %s\n",
               task ? task->process.c_str() : "unknown", task ? task->pid : 0, what.c_str());
}

Task *Device::taskFor(Connection &connection) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(connection.fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length))
    return nullptr;
  auto found = tasks_.find(credentials.pid);
  if (found != tasks_.end())
    return found->second.get();
  auto task = std::make_unique<Task>();
  task->pid = credentials.pid;
  std::error_code error;
  const std::string executable =
      std::filesystem::read_symlink("/proc/" + std::to_string(credentials.pid) + "/exe", error);
  task->process = std::filesystem::path(executable).filename();
  task->identifier = appIdentifier(executable);
  task->sandboxed = !task->identifier.empty() && !privilegedApps().contains(task->identifier);
  Task *raw = task.get();
  tasks_[credentials.pid] = std::move(task);
  return raw;
}

void Device::close(Connection &connection) {
  Task *task = connection.task;
  abandonParked(connection);
  ::close(connection.fd);
  if (task) {
    for (auto &[name, right] : task->names)
      std::erase(right.port->watchers, &connection);
    auto &list = task->connections;
    list.erase(std::remove(list.begin(), list.end(), &connection), list.end());
    if (connection.role == Role::Task)
      endTask(*task);
  }
  connections_.erase(std::find_if(connections_.begin(), connections_.end(),
                                  [&](const auto &held) { return held.get() == &connection; }));
}

void Device::endTask(Task &task) {
  // The task's other connections go with it.
  for (Connection *connection : task.connections) {
    connection->task = nullptr;
    connection->closing = true;
    abandonParked(*connection);
  }
  std::vector<std::shared_ptr<Port>> owned;
  for (auto &[name, right] : task.names)
    if (right.receive)
      owned.push_back(right.port);
  task.names.clear();
  task.nameOf.clear();
  for (const auto &port : owned)
    killPort(port);
  tasks_.erase(task.pid);
}

void Device::handle(Connection &c, const uint8_t *packet, size_t size, std::vector<int> &fds) {
  Header header{};
  if (size < sizeof header) {
    complain(c, "a truncated request");
    return reply(c, KERN_INVALID_ARGUMENT);
  }
  std::memcpy(&header, packet, sizeof header);
  if (header.size != size) {
    complain(c, "a request whose size field does not match the packet");
    return reply(c, KERN_INVALID_ARGUMENT);
  }
  if (!c.task && header.op != Op::Hello) {
    complain(c, "a request before hello");
    return reply(c, KERN_INVALID_ARGUMENT);
  }
  // Each request's fixed part must be there in full.
  auto fixed = [&](auto &request) {
    if (size < sizeof request) {
      complain(c, "a truncated request");
      reply(c, KERN_INVALID_ARGUMENT);
      return false;
    }
    std::memcpy(&request, packet, sizeof request);
    return true;
  };
  if (!fds.empty() && header.op != Op::Send) {
    complain(c, "memory files beside a request that takes none");
    return reply(c, KERN_INVALID_ARGUMENT);
  }
  switch (header.op) {
  case Op::Hello: {
    HelloRequest hello{};
    if (!fixed(hello))
      return;
    if (c.task || hello.role < Role::Task || hello.role > Role::Watcher) {
      complain(c, "a second or malformed hello");
      return reply(c, KERN_INVALID_ARGUMENT);
    }
    Task *task = taskFor(c);
    if (!task)
      return reply(c, KERN_FAILURE);
    bool hasTaskConnection = std::any_of(task->connections.begin(), task->connections.end(),
                                         [](Connection *o) { return o->role == Role::Task; });
    if ((hello.role == Role::Task) == hasTaskConnection) {
      complain(c, hasTaskConnection ? "a second task connection" : "a thread without its task");
      return reply(c, KERN_INVALID_TASK);
    }
    c.task = task;
    c.role = hello.role;
    task->connections.push_back(&c);
    return reply(c, KERN_SUCCESS, static_cast<uint32_t>(task->sandboxed));
  }
  case Op::PortAllocate:
  case Op::PortInsertRight:
  case Op::PortDeallocate:
  case Op::PortModRefs: {
    PortRequest request{};
    if (!fixed(request))
      return;
    if (header.op == Op::PortAllocate)
      return portAllocate(c, request);
    if (header.op == Op::PortInsertRight)
      return portInsertRight(c, request);
    if (header.op == Op::PortDeallocate)
      return portDeallocate(c, request);
    return portModRefs(c, request);
  }
  case Op::SpecialPort:
    return specialPort(c);
  case Op::Send:
    return send(c, packet, size, fds);
  case Op::Receive: {
    ReceiveRequest request{};
    if (fixed(request))
      receive(c, request);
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
    NameRequest request{};
    if (!fixed(request))
      return;
    if (header.op == Op::Watch)
      return watch(c, request);
    if (request.length == 0 || request.length >= kNameSize ||
        std::memchr(request.text, 0, request.length)) {
      complain(c, "a name that is empty, too long or holds a NUL");
      return reply(c, header.op == Op::SandboxCheck ? -1 : KERN_INVALID_ARGUMENT);
    }
    request.text[request.length] = 0;
    switch (header.op) {
    case Op::BootstrapRegister:
      return bootstrapRegister(c, request);
    case Op::BootstrapLookUp:
    case Op::RocketLookUp:
      return bootstrapLookUp(c, request);
    case Op::SandboxCheck:
      return sandboxCheck(c, request);
    case Op::RocketUnlock:
      return rocketUnlock(c, request);
    case Op::NotifyObserve:
      return notifyObserve(c, request);
    default:
      return notifyPost(c, request);
    }
  }
  case Op::PasteboardGet:
    return pasteboardGet(c);
  case Op::PasteboardSet:
  case Op::EventReport: {
    TextRequest request{};
    if (!fixed(request))
      return;
    if (request.length > kMaxText || sizeof request + request.length != size) {
      complain(c, "a text whose length does not match the request");
      return reply(c, KERN_INVALID_ARGUMENT);
    }
    const std::string text(reinterpret_cast<const char *>(packet) + sizeof request, request.length);
    if (header.op == Op::PasteboardSet)
      return pasteboardSet(c, request.kind, text);
    return eventReport(c, text);
  }
  case Op::EventsRead: {
    EventsRequest request{};
    if (fixed(request))
      eventsRead(c, request);
    return;
  }
  }
  complain(c, "an unknown operation");
  reply(c, KERN_INVALID_ARGUMENT);
}

// Darwin notifications: each observing port gets one message per name until it takes it, so
// several posts before delivery reach the observer once.
void Device::notifyObserve(Connection &c, const NameRequest &request) {
  auto found = c.task->names.find(request.port);
  if (found == c.task->names.end() || !found->second.receive) {
    complain(c, "a notification port the process does not receive on");
    return reply(c, KERN_INVALID_RIGHT);
  }
  observers_.emplace(request.text, found->second.port);
  found->second.port->observes = true;
  reply(c, KERN_SUCCESS);
}

void Device::notifyPost(Connection &c, const NameRequest &request) {
  const std::string name = request.text;
  auto [first, last] = observers_.equal_range(name);
  for (auto it = first; it != last;) {
    std::shared_ptr<Port> port = it->second.lock();
    if (!port || port->dead()) {
      it = observers_.erase(it);
      continue;
    }
    ++it;
    bool pending = std::any_of(port->queue.begin(), port->queue.end(), [&](const Message &m) {
      mach_msg_header_t head;
      std::memcpy(&head, m.bytes.data(), sizeof head);
      // Any client may send a message with this id: read its text only within its bytes.
      const char *text = reinterpret_cast<const char *>(m.bytes.data()) + sizeof head;
      return head.msgh_id == kNotificationMessageId &&
             std::string(text, ::strnlen(text, m.bytes.size() - sizeof head)) == name;
    });
    if (pending)
      continue;
    Message message;
    const uint32_t size = (sizeof(mach_msg_header_t) + name.size() + 1 + 3) & ~3u;
    message.bytes.assign(size, 0);
    mach_msg_header_t head{MACH_MSGH_BITS(0, 0), size, 0, 0, 0, kNotificationMessageId};
    std::memcpy(message.bytes.data(), &head, sizeof head);
    std::memcpy(message.bytes.data() + sizeof head, name.c_str(), name.size());
    message.sendOnce = true; // from the device itself: outside the queue limit
    enqueue(port, std::move(message));
  }
  reply(c, KERN_SUCCESS);
}

void Device::pasteboardGet(Connection &c) {
  reply(c, KERN_SUCCESS, pasteboardChangeCount_, pasteboardKind_, pasteboardText_.data(),
        static_cast<uint32_t>(pasteboardText_.size()));
}

void Device::pasteboardSet(Connection &c, uint32_t kind, const std::string &text) {
  if (kind < 1 || kind > 2 || text.find('\0') != std::string::npos) {
    complain(c, "a malformed pasteboard item");
    return reply(c, KERN_INVALID_ARGUMENT);
  }
  pasteboardKind_ = kind;
  pasteboardText_ = text;
  reply(c, KERN_SUCCESS, ++pasteboardChangeCount_);
}

void Device::eventReport(Connection &c, const std::string &line) {
  if (line.empty() || line.find_first_of(std::string("\n\0", 2)) != std::string::npos) {
    complain(c, "a malformed timeline event");
    return reply(c, KERN_INVALID_ARGUMENT);
  }
  Event event{events_.size(), std::chrono::duration<double>(Clock::now() - booted_).count(),
              c.task->process, line};
  if (timelineFd_ >= 0) {
    const std::string text = format(event);
    if (::write(timelineFd_, text.data(), text.size()) < 0)
      std::fprintf(stderr, "deviced: cannot write the timeline: %s\n", std::strerror(errno));
  }
  events_.push_back(std::move(event));
  reply(c, KERN_SUCCESS, static_cast<uint32_t>(events_.size()));
}

void Device::eventsRead(Connection &c, const EventsRequest &request) {
  std::string lines;
  for (uint64_t i = request.from; i < events_.size(); ++i) {
    const std::string line = format(events_[i]);
    if (lines.size() + line.size() > kMaxMessageSize)
      break;
    lines += line;
  }
  reply(c, KERN_SUCCESS, static_cast<uint32_t>(events_.size()), 0, lines.data(),
        static_cast<uint32_t>(lines.size()));
}

} // namespace bm::device
