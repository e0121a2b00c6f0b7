// deviced under any request: one request's bytes, from a thread of a process, to a device in a
// known state (the process's task connection, a port with a send right and a queued message,
// a registered service, an observed notification, text on the pasteboard). The device answers or
// refuses, its tables keep their rules, and it still answers a good request afterwards.
//
// Input: one request after another, each a byte of flags, a little-endian 16-bit size for each
// memory file sent beside it, then its packet. The flags' low two bits count the memory files
// (sealed against change, as a client sends a region, unless bit 2 is set); bit 3 says that
// another request follows, and then the packet is preceded by its 16-bit length; otherwise the
// packet is the rest of the input. At most eight requests, on one connection.
#include "bm/deviced/server.h"
#include "bm/wire/packet.h"

#include <mach/message.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using bm::deviced::Server;
using namespace bm::wire;

namespace {

[[noreturn]] void fail(const std::string &why) {
  std::fprintf(stderr, "deviced harness: %s\n", why.c_str());
  std::abort();
}

// One client of the device: the harness's end of a socket pair whose other end the device serves.
class Client {
public:
  explicit Client(Server &device) : device_(device) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends))
      fail("no socket pair");
    fd_ = ends[0];
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    device.adopt(ends[1]);
    deviceEnd_ = ends[1];
  }
  ~Client() { ::close(fd_); }

  // Sends a packet and has the device serve it; false when the packet could not be sent.
  bool send(const void *bytes, size_t size, const std::vector<int> &fds = {}) {
    iovec vector{const_cast<void *>(bytes), size};
    if (!sendPacket(fd_, &vector, 1, fds, MSG_DONTWAIT))
      return false;
    device_.serve(deviceEnd_);
    return true;
  }
  // Sends a request that must succeed and answers its reply's value.
  uint32_t call(const void *bytes, size_t size, const char *what) {
    drain();
    if (!send(bytes, size))
      fail(std::string("cannot send ") + what);
    Reply reply{};
    if (!next(reply) || reply.result != KERN_SUCCESS)
      fail(std::string("no success for ") + what);
    return reply.value;
  }
  // Reads every waiting reply, closing the memory files that came with them.
  void drain() {
    Reply reply;
    while (next(reply)) {
    }
  }

private:
  bool next(Reply &reply) {
    static std::vector<uint8_t> packet(sizeof(Reply) + kMaxPacket);
    const Received received = receivePacket(fd_, packet.data(), packet.size(), MSG_DONTWAIT);
    if (received.size <= 0)
      return false;
    reply = {};
    std::memcpy(&reply, packet.data(), std::min<size_t>(size_t(received.size), sizeof reply));
    return true;
  }

  Server &device_;
  int fd_ = -1;
  int deviceEnd_ = -1;
};

void hello(Client &client, Role role) {
  HelloRequest request{{Op::Hello, sizeof request}, role};
  client.call(&request, sizeof request, "hello");
}

NameRequest nameRequest(Op op, uint32_t port, int32_t value, const char *text) {
  NameRequest request{};
  request.header = {op, sizeof request};
  request.port = port;
  request.value = value;
  request.length = uint32_t(std::strlen(text));
  std::memcpy(request.text, text, request.length);
  return request;
}

// The known state: ports 0x1003 (receive and send, a queued message, the service
// "com.example.fuzz", notifications of "com.example.fuzz.changed") and the bootstrap port.
void prepare(Client &thread) {
  PortRequest allocate{{Op::PortAllocate, sizeof allocate}, 0, MACH_PORT_RIGHT_RECEIVE, 0};
  const uint32_t port = thread.call(&allocate, sizeof allocate, "a port");
  PortRequest insert{{Op::PortInsertRight, sizeof insert}, port, MACH_MSG_TYPE_MAKE_SEND, 0};
  thread.call(&insert, sizeof insert, "a send right");
  Header special{Op::SpecialPort, sizeof special};
  const uint32_t bootstrap = thread.call(&special, sizeof special, "the bootstrap port");
  NameRequest reg =
      nameRequest(Op::BootstrapRegister, bootstrap, int32_t(port), "com.example.fuzz");
  thread.call(&reg, sizeof reg, "a registration");
  NameRequest observe = nameRequest(Op::NotifyObserve, port, 0, "com.example.fuzz.changed");
  thread.call(&observe, sizeof observe, "an observation");
  struct {
    SendRequest request;
    mach_msg_header_t header;
    uint32_t payload;
  } message{
      {{Op::Send, sizeof message}, MACH_SEND_MSG, 0, 0, 0},
      {MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0), sizeof(mach_msg_header_t) + 4, port, 0, 0, 7},
      42};
  thread.call(&message, sizeof message, "a message");
  const std::string text = "http://example.com/";
  const TextRequest paste{
      {Op::PasteboardSet, uint32_t(sizeof paste + text.size())}, 1, uint32_t(text.size())};
  std::vector<uint8_t> packet(sizeof paste);
  std::memcpy(packet.data(), &paste, sizeof paste);
  packet.insert(packet.end(), text.begin(), text.end());
  thread.call(packet.data(), packet.size(), "a pasteboard text");
}

// A memory file of size bytes of text (a pasteboard item may hold no NUL), sealed as a client
// seals a region unless told not to.
int memoryFile(uint32_t size, bool sealed) {
  const int fd = ::memfd_create("fuzz-region", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  const std::string text(size, 'a');
  if (fd < 0 || ::write(fd, text.data(), size) != ssize_t(size) ||
      (sealed &&
       ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL)))
    fail("no memory file");
  return fd;
}

struct Request {
  std::vector<int> fds;
  const uint8_t *packet = nullptr;
  size_t length = 0;
};

// The requests of an input, as far as they are whole; each owns its memory files.
std::vector<Request> readRequests(const uint8_t *data, size_t size) {
  constexpr size_t kMostRequests = 8;
  std::vector<Request> requests;
  while (size >= 1 && requests.size() < kMostRequests) {
    const uint8_t flags = data[0];
    const size_t files = flags & 3;
    const bool more = flags & 8;
    if (size < 1 + 2 * files + (more ? 2 : 0))
      break;
    Request request;
    for (size_t i = 0; i < files; ++i)
      request.fds.push_back(
          memoryFile(data[1 + 2 * i] | uint32_t(data[2 + 2 * i]) << 8, !(flags & 4)));
    data += 1 + 2 * files;
    size -= 1 + 2 * files;
    if (more) {
      request.length = std::min<size_t>(data[0] | size_t(data[1]) << 8, size - 2);
      data += 2;
      size -= 2;
    } else {
      request.length = size;
    }
    request.packet = data;
    data += request.length;
    size -= request.length;
    requests.push_back(std::move(request));
    if (!more)
      break;
  }
  return requests;
}

// The descriptors this process has open.
size_t openDescriptors() {
  size_t count = 0;
  if (DIR *folder = ::opendir("/proc/self/fd")) {
    while (::readdir(folder))
      ++count;
    ::closedir(folder);
  }
  return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const size_t openBefore = openDescriptors();
  const std::vector<Request> requests = readRequests(data, size);
  if (requests.empty())
    return 0;
  {
    Server device("/nonexistent");
    Client task(device), thread(device), checker(device);
    hello(task, Role::Task);
    hello(thread, Role::Thread);
    hello(checker, Role::Thread);
    prepare(thread);

    for (const Request &request : requests) {
      // A packet too large for the socket never reaches the device, as with a real client.
      thread.send(request.packet, request.length, request.fds);
      thread.drain();
      task.drain();
      if (std::string broken = device.brokenInvariant(); !broken.empty())
        fail("after a request: " + broken);
    }

    // Still serving: a new port for another thread of the process.
    PortRequest allocate{{Op::PortAllocate, sizeof allocate}, 0, MACH_PORT_RIGHT_RECEIVE, 0};
    checker.call(&allocate, sizeof allocate, "a port after the requests");
    if (std::string broken = device.brokenInvariant(); !broken.empty())
      fail("after a good request: " + broken);
  }
  for (const Request &request : requests)
    for (int fd : request.fds)
      ::close(fd);
  // The device gives back every descriptor it took, once it has gone.
  if (const size_t openAfter = openDescriptors(); openAfter != openBefore)
    fail("the device kept " + std::to_string(long(openAfter) - long(openBefore)) +
         " descriptor(s)");
  return 0;
}
