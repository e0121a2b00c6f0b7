// The other process of the cross-process tests: a client of the device driven by its arguments,
// reporting what it saw on standard output, one line per fact.
#include "bm/device_folder.h"
#include "bm/preferences.h"
#include "bm/process.h"
#include "bm/timeline.h"
#include "objc/bridge.h"

#include <CoreFoundation/CoreFoundation.h>

#include "bm/owners.h"
#include <mach/mach.h>
#include <sandbox.h>

#include <servers/bootstrap.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The attribute has the compiler check the arguments against the format. The flush matters because
// a piped stdout is buffered in blocks: without it a test waiting for a line might not see it
// until the peer exits.
__attribute__((format(printf, 1, 2))) void say(const char *format, ...) {
  va_list values;
  va_start(values, format);
  std::vprintf(format, values);
  va_end(values);
  std::printf("\n");
  std::fflush(stdout);
}

// Prints the result whether or not the lookup worked, then answers 0 for failure, which callers
// test before sending. The send right is not released here; it goes when the process ends.
mach_port_t lookUp(const char *name) {
  mach_port_t port = 0;
  kern_return_t result = bootstrap_look_up(bm::platform::taskBootstrapPort().get(), name, &port);
  say("lookup %s kr=%d", name, result);
  return result == KERN_SUCCESS ? port : 0;
}

// Two digits make a byte, and a digit left over at the end is dropped: "0aff1" gives 0a and ff. An
// empty string gives no bytes, hence a message that is only a header.
std::vector<uint8_t> fromHex(const std::string &hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string toHex(const uint8_t *bytes, size_t length) {
  std::string hex;
  // Two hex digits and the terminating null.
  char digits[3];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    hex += digits;
  }
  return hex;
}

// serve NAME COUNT: registers NAME and reports COUNT messages; answers those that ask for a reply.
int serve(const char *name, int count) {
  mach_port_t port = 0;
  mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port);
  // Allocation gives only the receive right. Registering a name hands over a send right, so one is
  // made here under the same port name.
  mach_port_insert_right(mach_task_self(), port, port, MACH_MSG_TYPE_MAKE_SEND);
  kern_return_t registered =
      bootstrap_register(bm::platform::taskBootstrapPort().get(), name, port);
  say("registered kr=%d", registered);
  if (registered != KERN_SUCCESS)
    return 1;
  // Must hold the largest message and the trailer the kernel adds on receive. A bigger message
  // fails the receive, which ends serve with status 1.
  std::vector<uint8_t> buffer(70000);
  auto *header = reinterpret_cast<mach_msg_header_t *>(buffer.data());
  for (int i = 0; i < count; ++i) {
    // No timeout is given, so this blocks until a message comes; a peer told to expect more
    // messages than are sent keeps waiting.
    kern_return_t received = mach_msg(header, MACH_RCV_MSG, 0, buffer.size(), port, 0, 0);
    if (received != KERN_SUCCESS) {
      say("receive kr=0x%x", received);
      return 1;
    }
    if (header->msgh_bits & MACH_MSGH_BITS_COMPLEX) {
      // Reads the first descriptor, straight after the header and body, and takes it to be
      // out-of-line memory, as sendOutOfLine lays it out. Further descriptors, as sendRegions can
      // send, are not reported.
      auto *descriptor = reinterpret_cast<mach_msg_ool_descriptor_t *>(
          buffer.data() + sizeof(mach_msg_header_t) + sizeof(mach_msg_body_t));
      const auto *bytes = static_cast<const uint8_t *>(descriptor->address);
      // The same sum as in sendOutOfLine, so equal figures on both sides show that the bytes
      // arrived unchanged and in order: 3 then 10 gives 3 * 31 + 10 = 103, while 10 then 3 gives
      // 313. Unsigned overflow simply wraps.
      unsigned sum = 0;
      for (uint32_t j = 0; j < descriptor->size; ++j)
        sum = sum * 31 + bytes[j];
      say("got id=%d ool=%u sum=%u address=%p", header->msgh_id, descriptor->size, sum,
          descriptor->address);
      // The received region belongs to this process, so it is freed once summed and its address
      // printed.
      vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(descriptor->address),
                    descriptor->size);
    } else {
      // On receive the local port names the port the message came in on, so local=1 is expected.
      // The bytes printed leave out the header.
      say("got id=%d size=%u local=%d bytes=%s", header->msgh_id, header->msgh_size,
          header->msgh_local_port == port,
          toHex(buffer.data() + sizeof *header, header->msgh_size - sizeof *header).c_str());
    }
    // In a received message the remote port is the sender's reply right; it is 0 when the sender
    // gave none, as sendInline does.
    if (header->msgh_remote_port) {
      const mach_port_t replyPort = header->msgh_remote_port;
      // The answer is a bare header whose id is the question's plus 100, so question 7 is answered
      // by 107. MOVE_SEND_ONCE gives the reply right away with the message.
      mach_msg_header_t answer{MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND_ONCE, 0),
                               sizeof(mach_msg_header_t),
                               replyPort,
                               0,
                               0,
                               header->msgh_id + 100};
      say("replied kr=%d", mach_msg(&answer, MACH_SEND_MSG, sizeof answer, 0, 0, 0, 0));
      // A successful first send used up the send-once right. Sending again to the same name shows
      // what a spent right gives, in hex because Mach message errors are defined that way.
      answer.msgh_remote_port = replyPort;
      say("again kr=0x%x", mach_msg(&answer, MACH_SEND_MSG, sizeof answer, 0, 0, 0, 0));
    }
  }
  return 0;
}

// send NAME ID HEX: an inline message whose body is the given bytes.
int sendInline(const char *name, int id, const std::string &hex) {
  mach_port_t port = lookUp(name);
  if (!port)
    return 1;
  std::vector<uint8_t> bytes = fromHex(hex);
  std::vector<uint8_t> message(sizeof(mach_msg_header_t) + bytes.size());
  // COPY_SEND leaves the peer its own send right. With no local port the receiver has nowhere to
  // reply to.
  mach_msg_header_t header{MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0),
                           static_cast<mach_msg_size_t>(message.size()),
                           port,
                           0,
                           0,
                           id};
  std::memcpy(message.data(), &header, sizeof header);
  std::memcpy(message.data() + sizeof(mach_msg_header_t), bytes.data(), bytes.size());
  // A failed send still ends with status 0; the printed result is what tells. Status 1 means that
  // the lookup failed.
  say("sent kr=%d", mach_msg(reinterpret_cast<mach_msg_header_t *>(message.data()), MACH_SEND_MSG,
                             message.size(), 0, 0, 0, 0));
  return 0;
}

// ask NAME ID HEX [COUNT]: an inline message whose body is the given bytes, with a reply port;
// reports every reply that arrives within a second. With COUNT, asks COUNT times, one question
// at a time, and reports how many were answered ("replies N").
int ask(const char *name, int id, const std::string &hex, int count) {
  mach_port_t port = lookUp(name);
  mach_port_t replyPort = 0;
  if (!port || mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &replyPort) != 0)
    return 1;
  std::vector<uint8_t> bytes = fromHex(hex);
  std::vector<uint8_t> message(sizeof(mach_msg_header_t) + bytes.size());
  // A reply that does not fit here, trailer included, fails the receive, so it ends the wait
  // without being counted.
  std::vector<uint8_t> buffer(1024);
  auto *reply = reinterpret_cast<mach_msg_header_t *>(buffer.data());
  int replies = 0;
  for (int i = 0; i < count; ++i) {
    // Built anew for every question, with a fresh send-once right made from the one reply port, so
    // each question can be answered once.
    mach_msg_header_t header{MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE),
                             static_cast<mach_msg_size_t>(message.size()),
                             port,
                             replyPort,
                             0,
                             id};
    std::memcpy(message.data(), &header, sizeof header);
    std::memcpy(message.data() + sizeof(mach_msg_header_t), bytes.data(), bytes.size());
    const kern_return_t sent = mach_msg(reinterpret_cast<mach_msg_header_t *>(message.data()),
                                        MACH_SEND_MSG, message.size(), 0, 0, 0, 0);
    if (count == 1)
      say("sent kr=%d", sent);
    else if (sent != KERN_SUCCESS)
      say("send %d kr=%d", i, sent);
    // One question at a time when asking many: each reply is awaited before the next question.
    while ((count == 1 || replies <= i) &&
           mach_msg(reply, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, buffer.size(), replyPort, 1000, 0) ==
               KERN_SUCCESS) {
      // With count 1 the loop runs until a second passes without a reply, so surplus replies show
      // too. With more it stops once replies exceeds i. If question 0 goes unanswered, question 1
      // gets its reply (replies is 1, still not above i) and then waits another second, so one
      // lost reply slows every later round until a surplus one makes up for it.
      ++replies;
      if (count == 1)
        say("reply size=%u id=%d bytes=%s", reply->msgh_size, reply->msgh_id,
            toHex(buffer.data() + sizeof *reply, reply->msgh_size - sizeof *reply).c_str());
    }
  }
  if (count > 1)
    say("replies %d", replies);
  // Printed last whatever the count, so a test can wait for it to know that no more reply lines
  // follow.
  say("replies done");
  return 0;
}

// sendool NAME ID SIZE: an out-of-line region of SIZE patterned bytes.
int sendOutOfLine(const char *name, int id, uint32_t size) {
  mach_port_t port = lookUp(name);
  if (!port)
    return 1;
  std::vector<uint8_t> region(size);
  unsigned sum = 0;
  for (uint32_t i = 0; i < size; ++i) {
    // The pattern starts 3, 10, 17 and wraps at 256: i = 37 gives 262, stored as 6. Neighbouring
    // bytes differ, so shifted or swapped data is likely to change the sum.
    region[i] = static_cast<uint8_t>(i * 7 + 3);
    sum = sum * 31 + region[i];
  }
  struct {
    mach_msg_header_t header;
    mach_msg_body_t body;
    mach_msg_ool_descriptor_t descriptor;
  } message{};
  // The complex bit makes the kernel read the descriptors after the header; without it they would
  // travel as plain bytes and no region would be sent.
  message.header = {MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0) | MACH_MSGH_BITS_COMPLEX,
                    sizeof message,
                    port,
                    0,
                    0,
                    id};
  message.body.msgh_descriptor_count = 1;
  // The descriptor's deallocate flag stays zero from the initialiser, so the sender keeps its
  // region after the send and can sum it again.
  message.descriptor.address = region.data();
  message.descriptor.copy = MACH_MSG_VIRTUAL_COPY;
  message.descriptor.type = MACH_MSG_OOL_DESCRIPTOR;
  message.descriptor.size = size;
  kern_return_t sent = mach_msg(&message.header, MACH_SEND_MSG, sizeof message, 0, 0, 0, 0);
  // Summed again after the send: intact=1 means that sending left the sender's bytes as they were.
  // The address is printed so that it can be compared with the one serve reports.
  unsigned after = 0;
  for (uint32_t i = 0; i < size; ++i)
    after = after * 31 + region[i];
  say("sent kr=%d sum=%u intact=%d address=%p", sent, sum, after == sum,
      static_cast<void *>(region.data()));
  return 0;
}

// regions NAME ID COUNT REGIONS SIZE: COUNT messages, each with REGIONS out-of-line regions of
// SIZE bytes.
int sendRegions(const char *name, int id, int count, uint32_t regions, uint32_t size) {
  mach_port_t port = lookUp(name);
  if (!port)
    return 1;
  // One buffer backs every descriptor of every message, so a large total costs the sender little:
  // 2 messages of 3 regions of 4096 bytes describe 24576 bytes from these 4096.
  std::vector<uint8_t> region(size, 0x5a);
  struct {
    mach_msg_header_t header;
    mach_msg_body_t body;
    mach_msg_ool_descriptor_t descriptors[16];
  } message{};
  // The descriptor array has 16 places, so this must come before the loop that fills it.
  if (regions > 16)
    return 2;
  // Covers just the descriptors in use: with 3 regions the 13 unused places are not sent. It has
  // to agree with the descriptor count set below.
  const mach_msg_size_t messageSize =
      sizeof message.header + sizeof message.body + regions * sizeof message.descriptors[0];
  kern_return_t sent = KERN_SUCCESS;
  // Stops at the first send that fails, so the line printed afterwards gives that failure, or
  // success when all went through or count was 0.
  for (int i = 0; i < count && sent == KERN_SUCCESS; ++i) {
    message.header = {MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0) | MACH_MSGH_BITS_COMPLEX,
                      messageSize,
                      port,
                      0,
                      0,
                      id};
    message.body.msgh_descriptor_count = regions;
    for (uint32_t r = 0; r < regions; ++r) {
      message.descriptors[r] = {};
      message.descriptors[r].address = region.data();
      message.descriptors[r].copy = MACH_MSG_VIRTUAL_COPY;
      message.descriptors[r].type = MACH_MSG_OOL_DESCRIPTOR;
      message.descriptors[r].size = size;
    }
    // There is no send timeout, so a full queue at the receiver blocks here until it takes a
    // message.
    sent = mach_msg(&message.header, MACH_SEND_MSG, messageSize, 0, 0, 0, 0);
  }
  say("sent kr=%d", sent);
  return 0;
}

} // namespace

// The first argument picks the command and the second is its name, path or text. Most commands
// also need an exact argument count, and a mismatch falls through to status 2, as an unknown
// command does. Results are told on stdout; status 0 does not mean that every call succeeded.
int main(int argc, char **argv, char **envp) {
  bm::platform::startPlatformProcess(argc, argv, envp);
  bm::objc::AutoreleasePool pool;
  // startPeer passes this variable; it has to be applied before any command reaches for the
  // device.
  if (const char *root = std::getenv(bm::platform::kDeviceRootVariable))
    bm::platform::setDeviceRoot(root);
  if (argc < 3)
    return 2;
  const std::string command = argv[1];
  const char *name = argv[2];
  if (command == "serve" && argc == 4)
    return serve(name, std::atoi(argv[3]));
  if (command == "send" && argc == 5)
    return sendInline(name, std::atoi(argv[3]), argv[4]);
  // Without COUNT one question is asked and its replies are printed in full; a COUNT above 1
  // prints just the total.
  if (command == "ask" && (argc == 5 || argc == 6))
    return ask(name, std::atoi(argv[3]), argv[4], argc == 6 ? std::atoi(argv[5]) : 1);
  if (command == "sendool" && argc == 5)
    return sendOutOfLine(name, std::atoi(argv[3]), std::strtoul(argv[4], nullptr, 10));
  if (command == "regions" && argc == 7)
    return sendRegions(name, std::atoi(argv[3]), std::atoi(argv[4]),
                       std::strtoul(argv[5], nullptr, 10), std::strtoul(argv[6], nullptr, 10));
  if (command == "post" && argc == 4) {
    // Counts down, so 0 or text that is not a number posts nothing and still says "posted".
    for (int i = std::atoi(argv[3]); i > 0; --i)
      CFNotificationCenterPostNotification(CFNotificationCenterGetDarwinNotifyCenter(),
                                           reinterpret_cast<CFStringRef>(bm::objc::nsstring(name)),
                                           nullptr, nullptr, true);
    say("posted");
    return 0;
  }
  if (command == "paste" || command == "pasteurl") {
    using namespace bm::objc;
    // Classes are found by name at run time and messaged through the bridge, since this is C++ and
    // not Objective-C.
    id pasteboard = send<id>(objc_getClass("UIPasteboard"), selector<"generalPasteboard">());
    if (command == "paste")
      send(pasteboard, selector<"setString:">(), nsstring(name));
    else
      send(pasteboard, selector<"setURL:">(),
           send<id>(objc_getClass("NSURL"), selector<"URLWithString:">(), nsstring(name)));
    // Read after the write, so the count includes this paste.
    say("pasted count=%ld", send<long>(pasteboard, selector<"changeCount">()));
    return 0;
  }
  if (command == "store" && argc == 4) {
    // Stores TIMES preferences into the file PATH, one at a time, and says how many failed.
    int failed = 0;
    for (int i = std::atoi(argv[3]); i > 0; --i) {
      // A pool for each turn frees that turn's strings at once; otherwise they would pile up in
      // main's pool until the end.
      bm::objc::AutoreleasePool each;
      // The keys run downwards: for 3 they are peer-3, peer-2, peer-1, so each store adds a
      // different key. A failure is counted and the loop goes on.
      failed += !bm::platform::storePreference(
          name, bm::objc::nsstring("peer-" + std::to_string(i)), bm::objc::nsstring("x"));
    }
    say("stored failed=%d", failed);
    return 0;
  }
  if (command == "event" && argc == 4) {
    say("reported=%d", bm::platform::reportEvent(name, {{"id", argv[3]}}));
    return 0;
  }
  if (command == "lookup") {
    // The port itself is not needed, just the printed result; the sandbox is then asked about the
    // same name, so a test can compare the two.
    lookUp(name);
    say("check=%d", sandbox_check(getpid(), "mach-lookup", SANDBOX_CHECK_NO_REPORT | 3, name));
    return 0;
  }
  if (command == "unlock" && argc == 4) {
    void *library = dlopen(argv[3], RTLD_LAZY);
    // The library is loaded by path, so the peer need not link it. dlsym is skipped when loading
    // failed, and -1 reports that the library or the function was not found, without a call.
    auto unlock = library ? reinterpret_cast<kern_return_t (*)(const char *)>(
                                dlsym(library, "rocketbootstrap_unlock"))
                          : nullptr;
    say("unlock kr=%d", unlock ? unlock(name) : -1);
    return 0;
  }
  return 2;
}
