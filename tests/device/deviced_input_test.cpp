// deviced trusts no client: every malformed request gets the platform's error code, is logged
// once, and leaves deviced and every other client working.
#include "device_support.h"

#include "bm/wire/packet.h"

#include "bm/owners.h"
#include <mach/mach.h>

#include <servers/bootstrap.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace bm::wire;
using bm::test::RunningDevice;

// A connection that speaks the protocol byte by byte, as a broken or hostile client might.
class RawClient {
public:
  // With sayHello false the connection is made but never introduced, for testing what deviced
  // answers to a request that comes too early.
  explicit RawClient(bool sayHello = true) {
    RunningDevice::shared();
    (void)bm::platform::taskBootstrapPort(); // the task exists
    // A SEQPACKET socket keeps the bounds of each packet, so one send is one request and one recv
    // takes one whole answer.
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (RunningDevice::shared().root() / kSocketName).c_str());
    // EXPECT and not ASSERT, because ASSERT returns from the function, which a constructor does
    // not allow. If the connection fails, call() answers -1 from then on.
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    if (sayHello) {
      HelloRequest hello{{Op::Hello, sizeof hello}, Role::Thread};
      EXPECT_EQ(call(&hello, sizeof hello), KERN_SUCCESS);
    }
  }
  ~RawClient() { ::close(fd_); }

  // Sends the bytes as one packet, with any files beside it, and waits for the answer's result
  // code. Answers -1 when the packet cannot be sent or the answer is shorter than a Reply, a value
  // no case here expects. The files stay the caller's to close.
  int32_t call(const void *bytes, size_t size, std::vector<int> fds = {}) {
    iovec vector{const_cast<void *>(bytes), size};
    if (!sendPacket(fd_, &vector, 1, fds))
      return -1;
    Reply reply{};
    // Room for a Reply and a full packet after it, since what does not fit the buffer of a
    // SEQPACKET recv is lost. Only the Reply at the front is read.
    std::vector<uint8_t> answer(sizeof reply + kMaxPacket);
    if (::recv(fd_, answer.data(), answer.size(), 0) < static_cast<ssize_t>(sizeof reply))
      return -1;
    std::memcpy(&reply, answer.data(), sizeof reply);
    return reply.result;
  }

  int fd() const { return fd_; }

private:
  int fd_ = -1;
};

// For a test that needs more of an answer than the result code, which is all that call() gives.
int clientFd(const RawClient &client) { return client.fd(); }

// A Send request around a message.
std::vector<uint8_t> sendPacket(const std::vector<uint8_t> &message) {
  // This overload only builds the bytes; the one with four arguments, from bm::wire, puts them on
  // a socket. The size field counts the message too, so the request around it is well formed and
  // only the message is at fault.
  SendRequest request{
      {Op::Send, static_cast<uint32_t>(sizeof request + message.size())}, MACH_SEND_MSG, 0, 0, 0};
  std::vector<uint8_t> packet(sizeof request);
  std::memcpy(packet.data(), &request, sizeof request);
  packet.insert(packet.end(), message.begin(), message.end());
  return packet;
}

// Where a complex message's descriptors begin.
constexpr size_t kDescriptors = sizeof(mach_msg_header_t) + sizeof(mach_msg_body_t);

// A complex message to port with count descriptors declared and room for `room` of them.
std::vector<uint8_t> complexMessage(mach_port_t port, uint32_t count, uint32_t room, uint32_t size,
                                    uint32_t type = MACH_MSG_OOL_DESCRIPTOR) {
  // The length follows room, not count. With count 3 and room 1 the message declares three
  // descriptors and ends after the first.
  std::vector<uint8_t> message(kDescriptors + sizeof(mach_msg_ool_descriptor_t) * room);
  // The header gives the true length of the message, so a count that is too high is the only thing
  // in it that does not fit.
  mach_msg_header_t header{MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0) | MACH_MSGH_BITS_COMPLEX,
                           static_cast<mach_msg_size_t>(message.size()),
                           port,
                           0,
                           0,
                           1};
  std::memcpy(message.data(), &header, sizeof header);
  std::memcpy(message.data() + sizeof(mach_msg_header_t), &count, sizeof count);
  for (uint32_t i = 0; i < room; ++i) {
    mach_msg_ool_descriptor_t descriptor{};
    descriptor.copy = MACH_MSG_VIRTUAL_COPY;
    descriptor.type = type;
    descriptor.size = size;
    std::memcpy(message.data() + kDescriptors + sizeof descriptor * i, &descriptor,
                sizeof descriptor);
  }
  return message;
}

// Makes an anonymous file of the given size to pass as an out-of-line region; the caller closes
// it. The size is set before the seals, because F_SEAL_GROW would make ftruncate fail. Sealed, its
// size and contents can no longer change under whoever maps it.
int memoryFile(size_t size, bool sealed) {
  int fd = ::memfd_create("region", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  if (sealed)
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
  return fd;
}

// Copies the object's memory as it lies, so T must be a plain structure such as the wire requests.
template <class T> std::vector<uint8_t> bytesOf(const T &value) {
  std::vector<uint8_t> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

// Counts the refusals in deviced's whole log. The device is shared and the log grows, so callers
// compare the count before and after a request. Stepping at by one keeps find from meeting the
// same entry again.
size_t refusals() {
  const std::string log = RunningDevice::shared().devicedOutput();
  size_t count = 0;
  for (size_t at = 0; (at = log.find("deviced: refused", at)) != std::string::npos; ++at)
    ++count;
  return count;
}

// One client sends every malformed request in turn, so each case also shows that the refusal
// before it left the connection usable. Afterwards an ordinary message must still pass through the
// port that the refused sends named.
TEST(DevicedInput, MalformedRequestsGetErrorsAndHarmNoOne) {
  RawClient client;
  mach_port_t port = 0;
  ASSERT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port), KERN_SUCCESS);
  // A real send right, so that the cases naming this port get past the destination and fail for
  // their own reason.
  ASSERT_EQ(mach_port_insert_right(mach_task_self(), port, port, MACH_MSG_TYPE_MAKE_SEND), 0);

  // Both this size, 2, and the 99 below differ from the length of the packet they are sent in.
  Header truncated{Op::PortAllocate, 2};
  Header wrongSize{Op::PortAllocate, 99};
  // The size is right here, so the operation's number is the only fault.
  Header unknown{static_cast<Op>(999), sizeof(Header)};
  // 0x4242 stands in these cases for a port name the client holds no right to.
  PortRequest portRequest{{Op::PortModRefs, sizeof(PortRequest)}, 0x4242, 0, -1};
  ReceiveRequest foreignReceive{{Op::Receive, sizeof(ReceiveRequest)}, 0x4242, 0, 0, 100};
  NameRequest longName{{Op::BootstrapLookUp, sizeof(NameRequest)}, 0, 0, kNameSize, {}};
  std::memset(longName.text, 'a', kNameSize);
  // The stated length of 4 takes in the NUL at the second place; read as a C string the name would
  // be just "a".
  NameRequest nulName{{Op::BootstrapLookUp, sizeof(NameRequest)}, 0, 0, 4, {'a', 0, 'b', 'c'}};
  mach_msg_header_t foreign{
      MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0), sizeof(mach_msg_header_t), 0x4242, 0, 0, 1};
  // The destination is good and only the reply port is not held, so the error must name the reply.
  mach_msg_header_t badReply{MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE),
                             sizeof(mach_msg_header_t),
                             port,
                             0x4242,
                             0,
                             1};
  // The port's one send reference, named as destination and reply and moved by both.
  mach_msg_header_t movedTwice{MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND, MACH_MSG_TYPE_MOVE_SEND),
                               sizeof(mach_msg_header_t),
                               port,
                               port,
                               0,
                               1};
  // Eight bytes over the limit, with a header that states the true size, so only the limit can
  // refuse it.
  std::vector<uint8_t> huge(kMaxMessageSize + 8);
  mach_msg_header_t hugeHeader{MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0),
                               static_cast<mach_msg_size_t>(huge.size()),
                               port,
                               0,
                               0,
                               1};
  std::memcpy(huge.data(), &hugeHeader, sizeof hugeHeader);

  struct Case {
    const char *what;
    std::vector<uint8_t> packet;
    std::vector<int> fds;
    int32_t expected;
  };
  std::vector<Case> cases;
  // Two bytes, too few to hold even a Header.
  cases.push_back({"truncated header", {1, 0}, {}, KERN_INVALID_ARGUMENT});
  cases.push_back({"size field off", bytesOf(wrongSize), {}, KERN_INVALID_ARGUMENT});
  cases.push_back({"truncated request", bytesOf(truncated), {}, KERN_INVALID_ARGUMENT});
  cases.push_back({"unknown operation", bytesOf(unknown), {}, KERN_INVALID_ARGUMENT});
  cases.push_back({"a right not held", bytesOf(portRequest), {}, KERN_INVALID_NAME});
  cases.push_back({"receive not held", bytesOf(foreignReceive), {}, MACH_RCV_INVALID_NAME});
  cases.push_back({"name too long", bytesOf(longName), {}, KERN_INVALID_ARGUMENT});
  cases.push_back({"name with a NUL", bytesOf(nulName), {}, KERN_INVALID_ARGUMENT});
  cases.push_back(
      {"destination not held", sendPacket(bytesOf(foreign)), {}, MACH_SEND_INVALID_DEST});
  cases.push_back({"reply not held", sendPacket(bytesOf(badReply)), {}, MACH_SEND_INVALID_REPLY});
  cases.push_back(
      {"one right moved twice", sendPacket(bytesOf(movedTwice)), {}, MACH_SEND_INVALID_DEST});
  cases.push_back({"message too large", sendPacket(huge), {}, MACH_SEND_TOO_LARGE});
  cases.push_back(
      {"packet too large", std::vector<uint8_t>(kMaxPacket + 100), {}, MACH_SEND_TOO_LARGE});
  // The one descriptor there is has its file, sealed and of the right size, which leaves the count
  // of 3 as the only fault.
  cases.push_back({"count beyond the message",
                   sendPacket(complexMessage(port, 3, 1, 8)),
                   {memoryFile(8, true)},
                   MACH_SEND_MSG_TOO_SMALL});
  cases.push_back({"descriptor without its file",
                   sendPacket(complexMessage(port, 1, 1, 8)),
                   {},
                   MACH_SEND_INVALID_DATA});
  // The descriptor claims 200 bytes and the file has 100; a reader that believed it would run past
  // the file's end.
  cases.push_back({"region size off",
                   sendPacket(complexMessage(port, 1, 1, 200)),
                   {memoryFile(100, true)},
                   MACH_SEND_INVALID_MEMORY});
  // Size and count agree; only the seals are missing, without which the sender could still change
  // or shrink the region after it was checked.
  cases.push_back({"unsealed region",
                   sendPacket(complexMessage(port, 1, 1, 100)),
                   {memoryFile(100, false)},
                   MACH_SEND_INVALID_MEMORY});
  // Type 0 is a port descriptor, where the file beside it belongs to an out-of-line one.
  cases.push_back({"port descriptor",
                   sendPacket(complexMessage(port, 1, 1, 100, 0)),
                   {memoryFile(100, true)},
                   MACH_SEND_INVALID_TYPE});
  cases.push_back({"files beside a plain request",
                   bytesOf(unknown),
                   {memoryFile(8, true)},
                   KERN_INVALID_ARGUMENT});

  for (Case &c : cases) {
    // Taken anew for each case, so the check below is for exactly one new entry in the log.
    const size_t before = refusals();
    EXPECT_EQ(client.call(c.packet.data(), c.packet.size(), c.fds), c.expected) << c.what;
    for (int fd : c.fds)
      ::close(fd);
    // deviced writes its refusal before it answers.
    EXPECT_EQ(refusals(), before + 1) << c.what << "\n" << RunningDevice::shared().devicedOutput();
  }

  RawClient stranger(false);
  // A well-formed request from a connection that has not said hello: the missing hello alone makes
  // it refused.
  Header early{Op::PortAllocate, sizeof(PortRequest)};
  PortRequest beforeHello{early, 0, MACH_PORT_RIGHT_RECEIVE, 0};
  EXPECT_EQ(stranger.call(&beforeHello, sizeof beforeHello), KERN_INVALID_ARGUMENT);

  // Nothing was queued by the refused sends, and the device still serves.
  mach_msg_header_t header{
      MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0), sizeof(mach_msg_header_t), port, 0, 0, 77};
  ASSERT_EQ(mach_msg(&header, MACH_SEND_MSG, sizeof header, 0, 0, 0, 0), KERN_SUCCESS);
  std::vector<uint8_t> buffer(256);
  auto *received = reinterpret_cast<mach_msg_header_t *>(buffer.data());
  ASSERT_EQ(mach_msg(received, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, buffer.size(), port, 1000, 0),
            KERN_SUCCESS);
  EXPECT_EQ(received->msgh_id, 77);
  // A timeout of 0 only looks. Had a refused send been queued, it would have come before 77 or be
  // found here.
  EXPECT_EQ(mach_msg(received, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, buffer.size(), port, 0, 0),
            MACH_RCV_TIMED_OUT);
}

// Fills a port's queue, lets a peer block on it and kills the peer. The queued messages must all
// arrive in order, the dead peer's must not, and a new sender must get through.
TEST(DevicedInput, ASenderThatDiesWhileBlockedLosesNothingForOthers) {
  RunningDevice::shared();
  mach_port_t port = 0;
  ASSERT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port), KERN_SUCCESS);
  ASSERT_EQ(mach_port_insert_right(mach_task_self(), port, port, MACH_MSG_TYPE_MAKE_SEND), 0);
  ASSERT_EQ(bootstrap_register(bm::platform::taskBootstrapPort().get(), "test.full", port),
            BOOTSTRAP_SUCCESS);
  // Exactly as many messages as the queue holds: each of these sends returns at once, and the next
  // sender has to wait.
  for (int id = 1; id <= MACH_PORT_QLIMIT_DEFAULT; ++id) {
    mach_msg_header_t header{
        MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0), sizeof(mach_msg_header_t), port, 0, 0, id};
    ASSERT_EQ(mach_msg(&header, MACH_SEND_MSG, sizeof header, 0, 0, 0, 0), KERN_SUCCESS);
  }
  {
    auto blocked = bm::test::startPeer({"send", "test.full", "666", "00000000"});
    // This line of output shows that the peer has found the port, so its send comes next; the
    // pause after it gives the peer time to block there.
    ASSERT_TRUE(bm::test::waitForOutput(*blocked, "lookup test.full kr=0"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(blocked->output().find("sent"), std::string::npos) << "the peer waits for room";
  } // the peer is killed here, in the middle of its send

  std::vector<uint8_t> buffer(256);
  auto *received = reinterpret_cast<mach_msg_header_t *>(buffer.data());
  // Each receive makes room in the queue, which is when a blocked sender's message could slip in;
  // it would show as id 666.
  for (int id = 1; id <= MACH_PORT_QLIMIT_DEFAULT; ++id) {
    ASSERT_EQ(mach_msg(received, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, 256, port, 1000, 0), 0);
    EXPECT_EQ(received->msgh_id, id);
  }
  EXPECT_EQ(mach_msg(received, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, 256, port, 300, 0),
            MACH_RCV_TIMED_OUT)
      << "the dead sender's message is not delivered";
  // The peer must stay in scope until its message is received, since destroying it kills the
  // process. The 5 seconds allow for its start.
  auto next = bm::test::startPeer({"send", "test.full", "8", "00000000"});
  ASSERT_EQ(mach_msg(received, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, 256, port, 5000, 0), 0);
  EXPECT_EQ(received->msgh_id, 8);
}

} // namespace

// Only the owner of the process assertions may sleep or wake the device, and only SpringBoard may
// record its lock, each known by its task: this test is neither, whatever it sends.
TEST(DevicedInput, OnlyTheOwnerOfTheAssertionsSleepsTheDevice) {
  RawClient client;
  // Asking for the state is open to this client, and so serves to show that its connection works.
  auto state = [&] {
    PowerRequest request{{Op::PowerState, sizeof request}, 0, 0};
    return client.call(&request, sizeof request);
  };
  ASSERT_EQ(state(), KERN_SUCCESS);
  // The pids follow the request directly in the packet; the size field covers both, and the
  // request's last number, 1, is how many there are.
  struct Sleep {
    PowerRequest request;
    int32_t pids[1];
  } sleep{{{Op::PowerSleep, sizeof(Sleep)}, 0, 1}, {::getpid()}};
  PowerRequest wake{{Op::PowerWake, sizeof wake}, 0, 0};
  PowerRequest lock{{Op::PowerLock, sizeof lock}, 1, 0};
  // These three are well formed, so the answer concerns who is asking and not the packet's shape.
  EXPECT_EQ(client.call(&sleep, sizeof sleep), KERN_NO_ACCESS);
  EXPECT_EQ(client.call(&wake, sizeof wake), KERN_NO_ACCESS);
  EXPECT_EQ(client.call(&lock, sizeof lock), KERN_NO_ACCESS);

  // A count that the packet does not hold, and pids beside a request that takes none.
  const size_t before = refusals();
  // Claims three pids and ends right after the request, with none.
  PowerRequest lying{{Op::PowerSleep, sizeof lying}, 0, 3};
  Sleep wakeWithPids{{{Op::PowerWake, sizeof(Sleep)}, 0, 1}, {::getpid()}};
  // The shape is judged before the sender: this client may not sleep or wake the device either,
  // yet it is told that the argument is invalid.
  EXPECT_EQ(client.call(&lying, sizeof lying), KERN_INVALID_ARGUMENT);
  EXPECT_EQ(client.call(&wakeWithPids, sizeof wakeWithPids), KERN_INVALID_ARGUMENT);
  EXPECT_EQ(refusals(), before + 2) << RunningDevice::shared().devicedOutput();

  // Nothing changed: the device neither sleeps nor counts as locked, and still serves.
  Reply reply{};
  PowerRequest request{{Op::PowerState, sizeof request}, 0, 0};
  // Sent by hand and not through call(), which would drop the reply's value, the part checked
  // here.
  iovec vector{&request, sizeof request};
  ASSERT_TRUE(bm::wire::sendPacket(clientFd(client), &vector, 1, {}));
  ASSERT_GE(::recv(clientFd(client), &reply, sizeof reply, 0), ssize_t(sizeof reply));
  EXPECT_EQ(reply.result, KERN_SUCCESS);
  EXPECT_EQ(reply.value, 0u);
}
