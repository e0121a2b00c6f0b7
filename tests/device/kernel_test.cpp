// Mach messages and the bootstrap namespace between real processes of one device.
#include "device_support.h"

#include "bm/owners.h"
#include <libproc.h>
#include <mach/mach.h>

#include <servers/bootstrap.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using bm::test::RunningDevice;
using bm::test::startPeer;
using bm::test::waitForOutput;

// A port with its receive right and one send right.
mach_port_t newPort() {
  mach_port_t port = 0;
  EXPECT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port), KERN_SUCCESS);
  // The send right is inserted under the receive right's own name, so one name serves for sending
  // and receiving, and the tests can pass it to both sendEmpty and receive.
  EXPECT_EQ(mach_port_insert_right(mach_task_self(), port, port, MACH_MSG_TYPE_MAKE_SEND),
            KERN_SUCCESS);
  return port;
}

// The device is fetched before the first port call, as the tests that make ports directly also do.
// The caller gets a name it can receive on. The checks are EXPECT because ASSERT returns without a
// value and so cannot stand in a function that returns one.
mach_port_t registerService(const char *name) {
  RunningDevice::shared();
  mach_port_t port = newPort();
  EXPECT_EQ(bootstrap_register(bm::platform::taskBootstrapPort().get(), name, port),
            BOOTSTRAP_SUCCESS);
  return port;
}

// The outcome of one receive. After a success bytes is cut to the message itself; after a failure
// it keeps its full length, so header() still points at readable memory but holds no message. The
// pointer is valid only as long as this object: receive(port).header()->msgh_id works because the
// temporary lives to the end of the full expression.
struct Received {
  kern_return_t result;
  std::vector<uint8_t> bytes;
  const mach_msg_header_t *header() const {
    return reinterpret_cast<const mach_msg_header_t *>(bytes.data());
  }
};

// Waits up to timeout milliseconds; 0 only polls. The default of ten seconds leaves a peer process
// time to start and send, yet ends a test whose message does not come.
Received receive(mach_port_t port, mach_msg_timeout_t timeout = 10000) {
  Received received{0, std::vector<uint8_t>(70000)};
  auto *header = reinterpret_cast<mach_msg_header_t *>(received.bytes.data());
  received.result = mach_msg(header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, received.bytes.size(),
                             port, timeout, MACH_PORT_NULL);
  // The size counts the header and body but not the trailer, so the trailer is cut off here: a
  // message from sendEmpty leaves 24 bytes.
  if (received.result == KERN_SUCCESS)
    received.bytes.resize(header->msgh_size);
  return received;
}

// Sends a bare header. port must name a send right, which COPY_SEND leaves in place, so the same
// name can be used again. Without MACH_SEND_TIMEOUT in option, timeout has no effect and a full
// queue blocks the caller. A reply port needs a matching replyType: MAKE_SEND_ONCE, for one, makes
// the right from the receive right that reply names.
kern_return_t sendEmpty(mach_port_t port, int id, mach_msg_option_t option = MACH_SEND_MSG,
                        mach_msg_timeout_t timeout = 0, mach_port_t reply = 0,
                        mach_msg_type_name_t replyType = 0) {
  mach_msg_header_t header{MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, replyType),
                           sizeof(mach_msg_header_t),
                           port,
                           reply,
                           0,
                           id};
  return mach_msg(&header, option, sizeof header, 0, 0, timeout, 0);
}

TEST(Messages, InlineBytesArriveAsSent) {
  mach_port_t port = registerService("test.inline");
  auto peer = startPeer({"send", "test.inline", "7", "00112233445566778899aabbccddeeff0a0b0c0d"});
  Received received = receive(port);
  ASSERT_EQ(received.result, KERN_SUCCESS) << peer->output();
  const mach_msg_header_t *header = received.header();
  EXPECT_EQ(header->msgh_bits, 0u);
  // The 24 bytes of the header plus the 20 payload bytes written as 40 hex digits above.
  EXPECT_EQ(header->msgh_size, 44u);
  // On arrival the remote field names the reply right, and this message brought none.
  EXPECT_EQ(header->msgh_remote_port, 0u);
  EXPECT_EQ(header->msgh_local_port, port) << "the port the message came in on";
  EXPECT_EQ(header->msgh_id, 7);
  const uint8_t expected[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
                              0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x0a, 0x0b, 0x0c, 0x0d};
  EXPECT_EQ(std::memcmp(received.bytes.data() + 24, expected, sizeof expected), 0);
  EXPECT_EQ(peer->wait(), 0);
  EXPECT_NE(peer->output().find("sent kr=0"), std::string::npos) << peer->output();
}

TEST(Messages, OutOfLineRegionArrivesMappedAtItsOwnAddress) {
  mach_port_t port = registerService("test.ool");
  auto peer = startPeer({"sendool", "test.ool", "9", "10000"});
  Received received = receive(port);
  ASSERT_EQ(received.result, KERN_SUCCESS) << peer->output();
  // Waiting here makes the peer's output complete before it is searched. It also means the region
  // is read below after its sender has ended, so the mapping must stand on its own.
  ASSERT_EQ(peer->wait(), 0);
  EXPECT_EQ(received.header()->msgh_bits & MACH_MSGH_BITS_COMPLEX, MACH_MSGH_BITS_COMPLEX);
  mach_msg_ool_descriptor_t descriptor;
  // The descriptor follows the 24-byte header and the 4-byte descriptor count, hence 28. It is
  // copied out, so nothing depends on how the byte buffer is aligned.
  std::memcpy(&descriptor, received.bytes.data() + 28, sizeof descriptor);
  ASSERT_EQ(descriptor.size, 10000u);
  ASSERT_NE(descriptor.address, nullptr);
  // A checksum that depends on order and wraps modulo 2^32: bytes 1 then 2 give 1 * 31 + 2 = 33,
  // while 2 then 1 give 63. It must match the sum the peer prints, so both sides have to use the
  // same formula.
  unsigned sum = 0;
  for (uint32_t i = 0; i < descriptor.size; ++i)
    sum = sum * 31 + static_cast<const uint8_t *>(descriptor.address)[i];
  char address[32];
  std::snprintf(address, sizeof address, "address=%p", descriptor.address);
  const std::string output = peer->output();
  EXPECT_NE(output.find("sum=" + std::to_string(sum) + " intact=1"), std::string::npos) << output;
  EXPECT_EQ(output.find(address), std::string::npos) << "the region is mapped anew: " << output;
  // Memory that arrives out of line belongs to the receiver, which has to unmap it.
  EXPECT_EQ(vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(descriptor.address),
                          descriptor.size),
            KERN_SUCCESS);
}

// Behind each message the kernel writes the trailer the receive asks for, not counted in
// msgh_size and never from the sender: at least the minimal one, the audit trailer with the
// sender's pid and user and the port's sequence number when asked; the buffer must hold it.
TEST(Messages, TheTrailerNamesTheSenderAsTheKernelKnowsIt) {
  constexpr mach_msg_option_t kAudit = MACH_RCV_MSG | MACH_RCV_TIMEOUT |
                                       MACH_RCV_TRAILER_TYPE(MACH_MSG_TRAILER_FORMAT_0) |
                                       MACH_RCV_TRAILER_ELEMENTS(MACH_RCV_TRAILER_AUDIT);
  // An app the sandbox leaves free, so that it may look the name up.
  const std::string app =
      RunningDevice::shared().installPeerApp("Preferences", "com.apple.Preferences");
  mach_port_t port = registerService("test.trailer");
  auto peer = startPeer({"ask", "test.trailer", "5", "00000000", "2"}, app);
  // Room for more than is needed: a 24-byte header, 4 payload bytes and the 52-byte audit trailer
  // make 80.
  std::vector<uint8_t> buffer(256);
  auto *header = reinterpret_cast<mach_msg_header_t *>(buffer.data());
  // Compared only on the second pass, so the first message may carry any sequence number.
  uint32_t seqno = 0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(mach_msg(header, kAudit, 0, uint32_t(buffer.size()), port, 10000, 0), KERN_SUCCESS)
        << peer->output();
    mach_msg_audit_trailer_t trailer;
    // The trailer starts at the message size rounded up to a multiple of 4; for this 28-byte
    // message that is offset 28 itself.
    std::memcpy(&trailer, buffer.data() + round_msg(header->msgh_size), sizeof trailer);
    EXPECT_EQ(trailer.msgh_trailer_type, unsigned(MACH_MSG_TRAILER_FORMAT_0));
    EXPECT_EQ(trailer.msgh_trailer_size, sizeof(mach_msg_audit_trailer_t));
    EXPECT_EQ(trailer.msgh_audit.val[5], unsigned(peer->pid())) << "the pid";
    EXPECT_EQ(trailer.msgh_audit.val[1], unsigned(geteuid())) << "the effective user";
    EXPECT_EQ(trailer.msgh_sender.val[0], unsigned(geteuid()));
    if (i == 1)
      EXPECT_EQ(trailer.msgh_seqno, seqno + 1) << "one more than the message before";
    seqno = trailer.msgh_seqno;
    // The kernel's record of the sender's executable, as the device sees it, asked while the
    // sender waits for this reply (it ends once it has the last); none for a process outside the
    // device, such as this test.
    if (i == 1) {
      char path[PROC_PIDPATHINFO_MAXSIZE];
      EXPECT_GT(proc_pidpath(peer->pid(), path, sizeof path), 0);
      EXPECT_STREQ(path, "/Applications/Preferences.app/Preferences");
      EXPECT_EQ(proc_pidpath(getpid(), path, sizeof path), 0);
      EXPECT_EQ(errno, ESRCH);
    }
    // The reply moves the send-once right that came with the message, which uses it up. The port
    // is read from the buffer before the next pass overwrites it, and the peer waits for this
    // answer, so both passes must reply.
    mach_msg_header_t reply{MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND_ONCE, 0),
                            sizeof(mach_msg_header_t),
                            header->msgh_remote_port,
                            0,
                            0,
                            0};
    EXPECT_EQ(mach_msg(&reply, MACH_SEND_MSG, sizeof reply, 0, 0, 0, 0), KERN_SUCCESS);
  }
  peer->wait();

  // Without elements asked for: the minimal trailer, 8 bytes.
  mach_port_t own = newPort();
  // The message is queued by the time the send returns, so the receives on this port can poll with
  // timeout 0.
  ASSERT_EQ(sendEmpty(own, 1), KERN_SUCCESS);
  ASSERT_EQ(
      mach_msg(header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, uint32_t(buffer.size()), own, 0, 0),
      KERN_SUCCESS);
  mach_msg_trailer_t minimal;
  std::memcpy(&minimal, buffer.data() + sizeof(mach_msg_header_t), sizeof minimal);
  EXPECT_EQ(minimal.msgh_trailer_size, sizeof(mach_msg_trailer_t));
  // A buffer that holds the message and not the trailer it asks for; a format the kernel lacks.
  ASSERT_EQ(sendEmpty(own, 2), KERN_SUCCESS);
  // One byte short: the header takes 24 bytes and the audit trailer 52, so 76 are needed and 75
  // are offered.
  EXPECT_EQ(mach_msg(header, kAudit, 0, sizeof(mach_msg_header_t) + 51, own, 0, 0),
            MACH_RCV_TOO_LARGE);
  ASSERT_EQ(sendEmpty(own, 3), KERN_SUCCESS);
  EXPECT_EQ(mach_msg(header, MACH_RCV_MSG | MACH_RCV_TIMEOUT | MACH_RCV_TRAILER_TYPE(1), 0,
                     uint32_t(buffer.size()), own, 0, 0),
            MACH_RCV_INVALID_TRAILER);
}

TEST(Messages, DeadDestinationThenANewRegistration) {
  RunningDevice::shared();
  auto first = startPeer({"serve", "test.restart", "1"});
  // The look-up below would race with the peer's registration without this wait.
  ASSERT_TRUE(waitForOutput(*first, "registered kr=0")) << first->output();
  mach_port_t service = 0;
  ASSERT_EQ(bootstrap_look_up(bm::platform::taskBootstrapPort().get(), "test.restart", &service),
            BOOTSTRAP_SUCCESS);
  EXPECT_EQ(sendEmpty(service, 1), KERN_SUCCESS);
  // Once the peer has ended, its receive right is gone, which is what turns the send right held
  // here into a dead name.
  ASSERT_EQ(first->wait(), 0) << first->output();

  EXPECT_EQ(sendEmpty(service, 2), MACH_SEND_INVALID_DEST);
  // Gives back the reference to the dead name before the variable is used for the second service.
  EXPECT_EQ(mach_port_deallocate(mach_task_self(), service), KERN_SUCCESS);
  mach_port_t none = 0;
  EXPECT_EQ(bootstrap_look_up(bm::platform::taskBootstrapPort().get(), "test.restart", &none),
            BOOTSTRAP_UNKNOWN_SERVICE);

  auto second = startPeer({"serve", "test.restart", "1"});
  ASSERT_TRUE(waitForOutput(*second, "registered kr=0")) << second->output();
  // A new look-up is needed because the old name stood for the first peer's port and does not
  // follow the service name to its next owner.
  ASSERT_EQ(bootstrap_look_up(bm::platform::taskBootstrapPort().get(), "test.restart", &service),
            BOOTSTRAP_SUCCESS);
  EXPECT_EQ(sendEmpty(service, 3), KERN_SUCCESS);
  ASSERT_EQ(second->wait(), 0);
  // The space after the 3 keeps a longer id such as 30 from matching.
  EXPECT_NE(second->output().find("got id=3 "), std::string::npos) << second->output();
}

TEST(Messages, AFullQueueBlocksTheSenderUntilAMessageIsTaken) {
  RunningDevice::shared();
  mach_port_t port = newPort();
  std::atomic<int> sent{0};
  // Tries one message more than the queue holds: with the default limit of 5 the ids are 0 to 5,
  // and the send of id 5 has to park.
  std::thread sender([&] {
    for (int i = 0; i < MACH_PORT_QLIMIT_DEFAULT + 1; ++i)
      if (sendEmpty(port, i) == KERN_SUCCESS)
        ++sent;
  });
  while (sent < MACH_PORT_QLIMIT_DEFAULT)
    std::this_thread::yield();
  // Gives the last send time to go through wrongly; without the pause the count could be checked
  // before the thread had even tried it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sent.load(), MACH_PORT_QLIMIT_DEFAULT) << "the sixth send waits";
  // This send gives up after 50 ms and leaves nothing behind, so id 99 must not turn up when the
  // queue is emptied below.
  EXPECT_EQ(sendEmpty(port, 99, MACH_SEND_MSG | MACH_SEND_TIMEOUT, 50), MACH_SEND_TIMED_OUT);

  // Taking id 0 frees one place, which lets the parked send of id 5 finish; join would hang before
  // this.
  EXPECT_EQ(receive(port).header()->msgh_id, 0);
  sender.join();
  EXPECT_EQ(sent.load(), MACH_PORT_QLIMIT_DEFAULT + 1);
  // Messages come out in the order they were queued, the parked one last: 1, 2, 3, 4, 5.
  for (int id = 1; id <= MACH_PORT_QLIMIT_DEFAULT; ++id)
    EXPECT_EQ(receive(port).header()->msgh_id, id);
  EXPECT_EQ(receive(port, 0).result, MACH_RCV_TIMED_OUT);
}

// A mach_msg that sends and receives is one request, with the results of the two calls it stands
// for: a send that fails answers its own error and receives nothing; one that goes through goes
// on to the receive, with the receive's own results; a sender parked on a full queue goes on to
// its receive once there is room.
TEST(Messages, ASendGoesOnToItsReceiveInTheSameCall) {
  RunningDevice::shared();
  const mach_port_t port = newPort(), replies = newPort();
  struct Asked {
    mach_msg_return_t result;
    int id;
  };
  // Sends id to one port and receives from another in a single mach_msg, using one buffer for
  // both. After a failure the buffer may still hold the header that was sent, so the id is
  // reported as -1 and cannot be mistaken for a received one.
  auto ask = [](mach_port_t to, mach_port_t from, int id, mach_msg_option_t extra = 0,
                mach_msg_timeout_t timeout = 0) {
    alignas(8) uint8_t buffer[256] = {};
    auto *header = reinterpret_cast<mach_msg_header_t *>(buffer);
    *header = {MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0), sizeof *header, to, 0, 0, id};
    const mach_msg_return_t result = mach_msg(header, MACH_SEND_MSG | MACH_RCV_MSG | extra,
                                              sizeof *header, sizeof buffer, from, timeout, 0);
    return Asked{result, result == MACH_MSG_SUCCESS ? header->msgh_id : -1};
  };

  // 0x7777 stands for a name this task does not hold: as the destination here it fails the send,
  // and as the receive port further down it fails only the second half of the call.
  EXPECT_EQ(ask(0x7777, replies, 1, MACH_RCV_TIMEOUT).result, MACH_SEND_INVALID_DEST);
  EXPECT_EQ(receive(replies, 0).result, MACH_RCV_TIMED_OUT) << "nothing was received";
  EXPECT_EQ(ask(port, replies, 2, MACH_RCV_TIMEOUT, 50).result, MACH_RCV_TIMED_OUT);
  EXPECT_EQ(ask(port, 0x7777, 3).result, MACH_RCV_INVALID_NAME);
  EXPECT_EQ(receive(port, 0).header()->msgh_id, 2) << "the sends went through all the same";
  EXPECT_EQ(receive(port, 0).header()->msgh_id, 3);
  const Asked self = ask(replies, replies, 4);
  EXPECT_EQ(self.result, MACH_MSG_SUCCESS);
  EXPECT_EQ(self.id, 4) << "the receive takes what the send just queued";

  // Fills the queue of port with ids 10 to 14, so the next send to it has to wait.
  for (int id = 10; id < 10 + MACH_PORT_QLIMIT_DEFAULT; ++id)
    ASSERT_EQ(sendEmpty(port, id), KERN_SUCCESS);
  std::atomic<bool> done{false};
  Asked parked{};
  std::thread asker([&] {
    // parked is a plain variable written by the thread; it is read only after join, which orders
    // the two. done is atomic because it is polled while the thread runs.
    parked = ask(port, replies, 20);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done) << "the send waits for room";
  // Room for one message: id 20 now enters the queue behind 14, and the call moves on to its
  // receive on replies.
  EXPECT_EQ(receive(port).header()->msgh_id, 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done) << "then the receive waits for a message";
  ASSERT_EQ(sendEmpty(replies, 42), KERN_SUCCESS);
  asker.join();
  EXPECT_EQ(parked.result, MACH_MSG_SUCCESS);
  EXPECT_EQ(parked.id, 42);
  // What is left shows the order of arrival: 11 to 14 first, then 20, which was queued last.
  for (int id = 11; id < 10 + MACH_PORT_QLIMIT_DEFAULT; ++id)
    EXPECT_EQ(receive(port).header()->msgh_id, id);
  EXPECT_EQ(receive(port).header()->msgh_id, 20);
}

TEST(Messages, ASendOnceRightAnswersOnceAndCanBeGivenBack) {
  RunningDevice::shared();
  auto peer = startPeer({"serve", "test.reply", "1"});
  ASSERT_TRUE(waitForOutput(*peer, "registered kr=0")) << peer->output();
  mach_port_t service = 0;
  ASSERT_EQ(bootstrap_look_up(bm::platform::taskBootstrapPort().get(), "test.reply", &service),
            BOOTSTRAP_SUCCESS);
  mach_port_t replyPort = newPort();
  // MAKE_SEND_ONCE creates the reply right from the receive right, which newPort left in this task
  // under replyPort.
  ASSERT_EQ(sendEmpty(service, 5, MACH_SEND_MSG, 0, replyPort, MACH_MSG_TYPE_MAKE_SEND_ONCE),
            KERN_SUCCESS);
  Received answer = receive(replyPort);
  ASSERT_EQ(answer.result, KERN_SUCCESS);
  // The answer to id 5 is expected as 105, which ties it to this request.
  EXPECT_EQ(answer.header()->msgh_id, 105);
  ASSERT_EQ(peer->wait(), 0);
  // 0x10000003 is MACH_SEND_INVALID_DEST: the peer's second use of the same reply right finds no
  // right there.
  EXPECT_NE(peer->output().find("again kr=0x10000003"), std::string::npos)
      << "a send-once right is used up: " << peer->output();

  // An unused send-once right goes back with mod_refs -1, and is then gone.
  ASSERT_EQ(sendEmpty(replyPort, 6, MACH_SEND_MSG, 0, replyPort, MACH_MSG_TYPE_MAKE_SEND_ONCE),
            KERN_SUCCESS);
  Received own = receive(replyPort);
  // The test sent this message to itself, so the reply right it made now sits in its own space
  // under the name in the remote field.
  const mach_port_t sendOnce = own.header()->msgh_remote_port;
  EXPECT_EQ(MACH_MSGH_BITS_REMOTE(own.header()->msgh_bits), MACH_MSG_TYPE_PORT_SEND_ONCE);
  EXPECT_EQ(mach_port_mod_refs(mach_task_self(), sendOnce, MACH_PORT_RIGHT_SEND_ONCE, -1),
            KERN_SUCCESS);
  EXPECT_EQ(mach_port_mod_refs(mach_task_self(), sendOnce, MACH_PORT_RIGHT_SEND_ONCE, -1),
            KERN_INVALID_NAME);
}

// mach_port_names and mach_port_get_refs report the space as deviced keeps it: each name with its
// kinds of right, each right's user references, and a task born holding its bootstrap right.
TEST(Rights, NamesAndReferencesAsTheSpaceHoldsThem) {
  RunningDevice::shared();
  // Finds the kinds of right held under a name by scanning two parallel arrays, where types[i]
  // belongs to names[i]. A name that is not in the space gives 0.
  auto typeOf = [](mach_port_t wanted) {
    mach_port_name_array_t names = nullptr;
    mach_port_type_array_t types = nullptr;
    mach_msg_type_number_t count = 0, typeCount = 0;
    EXPECT_EQ(mach_port_names(mach_task_self(), &names, &count, &types, &typeCount), KERN_SUCCESS);
    EXPECT_EQ(count, typeCount);
    mach_port_type_t found = 0;
    for (mach_msg_type_number_t i = 0; i < count; ++i)
      if (names[i] == wanted)
        found = types[i];
    // Both arrays are memory the call mapped into this task, so the caller has to unmap them by
    // their size in bytes.
    vm_deallocate(mach_task_self(), vm_address_t(names), count * sizeof *names);
    vm_deallocate(mach_task_self(), vm_address_t(types), typeCount * sizeof *types);
    return found;
  };
  // Folds the two outcomes into one int: a count is zero or more, an error is its negated code.
  // The starting value of 99 would show up if a call succeeded without writing the count.
  auto refs = [](mach_port_t name, mach_port_right_t right) {
    mach_port_urefs_t count = 99;
    const kern_return_t result = mach_port_get_refs(mach_task_self(), name, right, &count);
    return result == KERN_SUCCESS ? int(count) : -result;
  };

  // The bootstrap right: the task's own reference, and one more while a holder has it.
  {
    // The inner scope ends this holder, and with it its extra reference, before the count is taken
    // again. Had it kept the reference, the check after the block would see 3 and not 2.
    const bm::platform::SendRight bootstrap = bm::platform::taskBootstrapPort();
    EXPECT_EQ(typeOf(bootstrap.get()), MACH_PORT_TYPE_SEND);
    EXPECT_EQ(refs(bootstrap.get(), MACH_PORT_RIGHT_SEND), 2);
  }
  EXPECT_EQ(refs(bm::platform::taskBootstrapPort().get(), MACH_PORT_RIGHT_SEND), 2)
      << "each look at the bootstrap port gives its reference back";

  mach_port_t port = newPort();
  EXPECT_EQ(typeOf(port), MACH_PORT_TYPE_SEND | MACH_PORT_TYPE_RECEIVE);
  EXPECT_EQ(refs(port, MACH_PORT_RIGHT_RECEIVE), 1);
  EXPECT_EQ(refs(port, MACH_PORT_RIGHT_SEND), 1);
  EXPECT_EQ(mach_port_mod_refs(mach_task_self(), port, MACH_PORT_RIGHT_SEND, 2), KERN_SUCCESS);
  EXPECT_EQ(refs(port, MACH_PORT_RIGHT_SEND), 3);
  // A valid kind of right that the name does not hold counts as 0 and is no error; 17 is not a
  // kind of right at all and is refused.
  EXPECT_EQ(refs(port, MACH_PORT_RIGHT_SEND_ONCE), 0);
  EXPECT_EQ(refs(port, 17), -KERN_INVALID_VALUE);

  // The receive right goes: the send rights become a dead name, still counted.
  EXPECT_EQ(mach_port_mod_refs(mach_task_self(), port, MACH_PORT_RIGHT_RECEIVE, -1), KERN_SUCCESS);
  EXPECT_EQ(typeOf(port), MACH_PORT_TYPE_DEAD_NAME);
  EXPECT_EQ(refs(port, MACH_PORT_RIGHT_SEND), 0);
  // The three send references carry over as three dead-name references, so it takes -3 to remove
  // the name.
  EXPECT_EQ(refs(port, MACH_PORT_RIGHT_DEAD_NAME), 3);
  EXPECT_EQ(mach_port_mod_refs(mach_task_self(), port, MACH_PORT_RIGHT_DEAD_NAME, -3),
            KERN_SUCCESS);
  EXPECT_EQ(typeOf(port), 0u) << "the name is gone with its last reference";
  EXPECT_EQ(refs(port, MACH_PORT_RIGHT_SEND), -KERN_INVALID_NAME);
}

TEST(Bootstrap, NamesFollowTheirRegistrants) {
  mach_port_t port = registerService("test.held");
  mach_port_t other = newPort();
  EXPECT_EQ(bootstrap_register(bm::platform::taskBootstrapPort().get(), "test.held", other),
            BOOTSTRAP_SERVICE_ACTIVE);
  mach_port_t found = 0;
  EXPECT_EQ(bootstrap_look_up(bm::platform::taskBootstrapPort().get(), "test.nobody", &found),
            BOOTSTRAP_UNKNOWN_SERVICE);
  ASSERT_EQ(bootstrap_look_up(bm::platform::taskBootstrapPort().get(), "test.held", &found),
            BOOTSTRAP_SUCCESS);
  // The look-up gives the task another send right to a port it already holds, and rights to one
  // port share one name.
  EXPECT_EQ(found, port) << "one name per port in a name space";
  // The request fails on its way out, as 0x4242 names no port here, so the error is that of the
  // send and not a bootstrap code.
  EXPECT_EQ(bootstrap_look_up(0x4242, "test.held", &found), MACH_SEND_INVALID_DEST);

  // Destroying the receive right frees the name.
  EXPECT_EQ(mach_port_mod_refs(mach_task_self(), port, MACH_PORT_RIGHT_RECEIVE, -1), KERN_SUCCESS);
  EXPECT_EQ(bootstrap_register(bm::platform::taskBootstrapPort().get(), "test.held", other),
            BOOTSTRAP_SUCCESS);
}

TEST(Sandbox, DeniesLookUpsUntilTheNameIsUnlocked) {
  registerService("test.locked");
  RunningDevice &device = RunningDevice::shared();
  const std::string app = device.installPeerApp("Sandboxed", "com.example.sandboxed");

  // The app and service stay the same through all three runs, so only the unlocking in between can
  // change the answer. 1100 is BOOTSTRAP_NOT_PRIVILEGED.
  auto denied = startPeer({"lookup", "test.locked"}, app);
  ASSERT_EQ(denied->wait(), 0);
  EXPECT_NE(denied->output().find("lookup test.locked kr=1100\ncheck=1"), std::string::npos)
      << denied->output();

  auto selfUnlock = startPeer({"unlock", "test.locked", BM_ROCKETBOOTSTRAP}, app);
  ASSERT_EQ(selfUnlock->wait(), 0);
  EXPECT_NE(selfUnlock->output().find("unlock kr=1100"), std::string::npos)
      << "a sandboxed process cannot unlock: " << selfUnlock->output();

  // This time the library is loaded into the test's own process, which is not run as the sandboxed
  // app.
  void *library = dlopen(BM_ROCKETBOOTSTRAP, RTLD_LAZY);
  ASSERT_NE(library, nullptr) << dlerror();
  auto unlock =
      reinterpret_cast<kern_return_t (*)(const char *)>(dlsym(library, "rocketbootstrap_unlock"));
  ASSERT_NE(unlock, nullptr);
  EXPECT_EQ(unlock("test.locked"), KERN_SUCCESS);

  // A new process of the same app repeats the first look-up, which shows that the unlock is kept
  // outside the process that asked for it.
  auto allowed = startPeer({"lookup", "test.locked"}, app);
  ASSERT_EQ(allowed->wait(), 0);
  EXPECT_NE(allowed->output().find("lookup test.locked kr=0\ncheck=0"), std::string::npos)
      << allowed->output();
}

} // namespace
