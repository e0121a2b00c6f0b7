// deviced's sockets: the listening socket, the loop, and the packets read from each connection.
#include "bm/deviced/server.h"

#include "kernel.h"

#include "bm/wire/packet.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace bm::deviced {

Server::Server(std::string root) : root_(std::move(root)), kernel_(std::make_unique<Kernel>()) {
  socketPath_ = (std::filesystem::path(root_) / wire::kSocketName).string();
  kernel_->tasks().setRoot(root_);
}

Server::~Server() {
  kernel_.reset();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(socketPath_.c_str());
  }
}

bool Server::listen() {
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
  kernel_->timeline().open(root_);
  kernel_->power().open(root_);
  return true;
}

namespace {

volatile sig_atomic_t terminated = 0;

void onTerminate(int) { terminated = 1; }

} // namespace

void Server::run() {
  // A device lives as long as whoever started it: a test or bmsim that ends, however it ends,
  // takes its device with it. SIGTERM ends the loop too, and deviced then leaves by a normal exit
  // (where the build looks for leaks, that is how the device ends it): the signal is blocked
  // outside the wait and let through only while ppoll waits, so that it is never missed.
  const pid_t parent = ::getppid();
  struct sigaction action {};
  action.sa_handler = onTerminate;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  sigset_t terminate, waiting;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &terminate, &waiting);
  sigdelset(&waiting, SIGTERM);
  Connections &connections = kernel_->connections();
  std::vector<pollfd> fds;
  std::vector<ConnectionId> polled;
  while (::getppid() == parent && !terminated) {
    fds.clear();
    polled = connections.ids();
    fds.push_back({listenFd_, POLLIN, 0});
    for (ConnectionId id : polled) {
      const Connection &connection = *connections.find(id);
      // A parked request is answered before the next is read; hang-ups are still seen.
      fds.push_back({connection.fd, static_cast<short>(connection.parked ? 0 : POLLIN), 0});
    }
    const int timeout = pollTimeout();
    const timespec wait{timeout / 1000, (timeout % 1000) * 1000000L};
    int ready = ::ppoll(fds.data(), fds.size(), &wait, &waiting);
    if (ready < 0 && errno != EINTR)
      return;
    kernel_->routing().expireParked();
    if (ready <= 0)
      continue;
    if (fds[0].revents & POLLIN)
      accept();
    // Hang-ups first: a process that has exited is gone before any request that followed its
    // exit is served, as when the kernel tears a task down.
    std::vector<ConnectionId> readable;
    for (size_t i = 1; i < fds.size(); ++i) {
      Connection *connection = connections.find(polled[i - 1]);
      if (!connection)
        continue;
      if (fds[i].revents & (POLLHUP | POLLERR))
        connection->closing = true;
      else if (fds[i].revents & POLLIN)
        readable.push_back(connection->id);
    }
    closeFinished();
    for (ConnectionId id : readable)
      if (Connection *connection = connections.find(id); connection && !connection->closing)
        readFrom(*connection);
    closeFinished();
  }
}

void Server::closeFinished() {
  Connections &connections = kernel_->connections();
  // Closing a task connection marks the task's others, which go in this pass or the next.
  for (ConnectionId id : connections.ids())
    if (Connection *connection = connections.find(id); connection && connection->closing)
      kernel_->close(*connection);
}

int Server::pollTimeout() const {
  const std::optional<Clock::time_point> next = kernel_->routing().nextDeadline();
  constexpr int kParentCheck = 500; // ms between looks at whether the parent still lives
  if (!next)
    return kParentCheck;
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(wait, 0, kParentCheck));
}

void Server::accept() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
      return;
    kernel_->connections().add(fd);
  }
}

void Server::adopt(int fd) { kernel_->connections().add(fd); }

bool Server::serve(int fd) {
  Connection *connection = kernel_->connections().findFd(fd);
  if (!connection)
    return false;
  if (!connection->parked)
    readFrom(*connection);
  closeFinished();
  return kernel_->connections().findFd(fd) != nullptr;
}

std::string Server::brokenInvariant() const { return kernel_->brokenInvariant(); }

void Server::readFrom(Connection &connection) {
  if (connection.closing)
    return;
  static uint8_t packet[wire::kMaxPacket + 1];
  // The memory files that came with it are closed with received, on every path, unless the
  // request took them.
  wire::Received received = wire::receivePacket(connection.fd, packet, sizeof packet, MSG_DONTWAIT);
  if (received.hungUp() || (received.size < 0 && errno != EAGAIN)) {
    connection.closing = true;
    return;
  }
  if (received.size < 0)
    return;
  if (received.cut) {
    kernel_->connections().complain(connection, "a packet larger than allowed");
    kernel_->connections().reply(connection, MACH_SEND_TOO_LARGE);
  } else {
    kernel_->handle(connection, packet, static_cast<size_t>(received.size), received.fds);
  }
}

} // namespace bm::deviced
