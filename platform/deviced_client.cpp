#include "deviced_client.h"

#include "bm/device_folder.h"
#include "bm/wire/packet.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace bm::platform::deviced_client {
namespace {

using wire::Header;
using wire::HelloRequest;
using wire::Op;
using wire::Reply;
using wire::Role;

bool sendPacket(int fd, const void *head, size_t headSize, const void *bytes, size_t length,
                const std::vector<int> &fds) {
  iovec vectors[2] = {{const_cast<void *>(head), headSize}, {const_cast<void *>(bytes), length}};
  return wire::sendPacket(fd, vectors, length ? 2 : 1, fds);
}

// Receives one packet; flags MSG_DONTWAIT for a notice check. False on hang-up or error.
bool receivePacket(int fd, Answer &answer, int flags = 0) {
  // One buffer per thread, reused: every request of the thread is answered through it.
  thread_local std::vector<uint8_t> packet(sizeof(Reply) + wire::kMaxPacket);
  wire::Received received = wire::receivePacket(fd, packet.data(), packet.size(), flags);
  if (received.size < 0)
    return false;
  // A memory file dropped on the way (this process at its limit of open files) would pass for
  // an answer without one: a failed receive instead, giving back those that did arrive.
  if (received.size < static_cast<ssize_t>(sizeof(Reply)) || received.cut)
    return false;
  const std::vector<int> fds = received.takeFds();
  answer.fds.insert(answer.fds.end(), fds.begin(), fds.end());
  Reply reply;
  std::memcpy(&reply, packet.data(), sizeof reply);
  answer.result = reply.result;
  answer.value = reply.value;
  answer.kind = reply.kind;
  const size_t length = std::min<size_t>(reply.length, received.size - sizeof reply);
  answer.bytes.assign(packet.begin() + sizeof reply, packet.begin() + sizeof reply + length);
  return true;
}

// Connects and says hello in the given role; -1 when there is no device.
int connectAs(Role role) {
  const std::string path = devicedSocketPath(deviceRoot());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (deviceRoot().empty() || path.size() >= sizeof address.sun_path)
    return -1;
  std::strcpy(address.sun_path, path.c_str());
  // deviced may still be starting: wait a little for its socket.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return -1;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
      HelloRequest hello{{Op::Hello, sizeof hello}, role};
      Answer answer;
      if (sendPacket(fd, &hello, sizeof hello, nullptr, 0, {}) && receivePacket(fd, answer) &&
          answer.result == 0)
        return fd;
      ::close(fd);
      return -1;
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() > deadline)
      return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The task's connection, opened once; its close at exit is the task's end.
bool taskConnected() {
  static std::once_flag once;
  static int fd = -1;
  std::call_once(once, [] { fd = connectAs(Role::Task); });
  return fd >= 0;
}

struct ThreadConnection {
  int fd = -1;
  bool tried = false;
  ~ThreadConnection() {
    if (fd >= 0)
      ::close(fd);
  }
};

int threadConnection() {
  thread_local ThreadConnection connection;
  if (connection.fd < 0 && taskConnected())
    connection.fd = connectAs(Role::Thread);
  return connection.fd;
}

Answer noDevice() {
  Answer answer;
  answer.result = kNoDevice;
  return answer;
}

} // namespace

Answer callOn(int fd, const void *request, size_t size) {
  Answer answer;
  if (fd < 0 || !sendPacket(fd, request, size, nullptr, 0, {}) || !receivePacket(fd, answer))
    return noDevice();
  return answer;
}

Answer call(const void *request, size_t size, const void *bytes, size_t length,
            const std::vector<int> &fds) {
  int fd = threadConnection();
  Answer answer;
  if (fd < 0 || !sendPacket(fd, request, size, bytes, length, fds) || !receivePacket(fd, answer))
    return noDevice();
  return answer;
}

Answer call(const void *request, size_t size, const std::vector<int> &fds) {
  return call(request, size, nullptr, 0, fds);
}

int openWatcher() { return taskConnected() ? connectAs(Role::Watcher) : -1; }

bool drainNotices(int fd) {
  for (;;) {
    Answer notice;
    errno = 0;
    if (!receivePacket(fd, notice, MSG_DONTWAIT))
      return errno == EAGAIN || errno == EWOULDBLOCK;
    for (int received : notice.fds)
      ::close(received);
  }
}

int sealedMemoryFile(const char *name, const void *bytes, size_t size) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0)
    return -1;
  for (size_t done = 0; done < size;) {
    const ssize_t put = ::write(fd, static_cast<const char *>(bytes) + done, size - done);
    if (put <= 0) {
      ::close(fd);
      return -1;
    }
    done += size_t(put);
  }
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Answer callWithName(wire::Op op, uint32_t port, int32_t value, const char *name) {
  wire::NameRequest request{};
  request.header = {op, sizeof request};
  request.port = port;
  request.value = value;
  const size_t length = name ? ::strnlen(name, wire::kNameSize) : 0;
  request.length = static_cast<uint32_t>(length);
  std::memcpy(request.text, name, length);
  return call(&request, sizeof request);
}

} // namespace bm::platform::deviced_client
