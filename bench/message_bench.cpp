// Messages between two processes: a request and its reply through deviced (mach_msg with a
// send-once reply port), beside a raw Unix-socket ping-pong of the same size between two
// processes, the physical limit here; and a stream of one-way messages from one process to
// another, beside the same stream over a raw socket.
//
//   build/bin/message_bench [--quick]
#include "bm/device_folder.h"
#include "bm/process.h"
#include "simulated_device.h"
#include "table.h"

#include "bm/files.h"
#include "bm/owners.h"
#include <mach/mach.h>

#include <servers/bootstrap.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kSize = 64; // a message with a 40-byte body, about a banner request's header
constexpr const char *kEchoName = "bench.echo";
constexpr const char *kSinkName = "bench.sink";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "message_bench: %s\n", what);
  std::exit(1);
}

// A child that ends with the run, also when the run fails.
using Child = bm::platform::ChildProcess;

// The raw socket's peer: echoes every packet, or (sink) takes count packets and answers one.
[[noreturn]] void rawPeer(int fd, long sinkCount) {
  uint8_t buffer[kSize];
  if (sinkCount) {
    for (long i = 0; i < sinkCount; ++i)
      if (::read(fd, buffer, kSize) != kSize)
        ::_exit(1);
    ::_exit(::write(fd, buffer, kSize) == kSize ? 0 : 1);
  }
  while (::read(fd, buffer, kSize) == kSize)
    if (::write(fd, buffer, kSize) != kSize)
      ::_exit(1);
  ::_exit(0);
}

int rawPair(Child &child, long sinkCount) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair))
    fail("no socket pair");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pair[0]);
    rawPeer(pair[1], sinkCount);
  }
  child = Child(pid);
  ::close(pair[1]);
  return pair[0];
}

double rawRoundTrip(long rounds) {
  Child child;
  const int fd = rawPair(child, 0);
  uint8_t buffer[kSize] = {};
  auto once = [&] {
    if (::write(fd, buffer, kSize) != kSize || ::read(fd, buffer, kSize) != kSize)
      fail("the raw echo failed");
  };
  for (long i = 0; i < rounds / 10; ++i)
    once();
  const auto start = Clock::now();
  for (long i = 0; i < rounds; ++i)
    once();
  const double elapsed = seconds(Clock::now() - start);
  ::close(fd);
  return elapsed / rounds;
}

double rawRate(long count) {
  Child child;
  const int fd = rawPair(child, count);
  uint8_t buffer[kSize] = {};
  const auto start = Clock::now();
  for (long i = 0; i < count; ++i)
    if (::write(fd, buffer, kSize) != kSize)
      fail("the raw stream failed");
  if (::read(fd, buffer, kSize) != kSize)
    fail("the raw stream was not answered");
  const double elapsed = seconds(Clock::now() - start);
  ::close(fd);
  return count / elapsed;
}

// The Mach peer, a process of the device: echoes every request to its reply port, or (sink)
// takes count messages and answers the last one.
int machPeer(const char *root, long sinkCount) {
  bm::platform::setDeviceRoot(root);
  mach_port_t port = 0;
  if (mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port) ||
      mach_port_insert_right(mach_task_self(), port, port, MACH_MSG_TYPE_MAKE_SEND) ||
      bootstrap_register(bm::platform::taskBootstrapPort().get(), sinkCount ? kSinkName : kEchoName,
                         port))
    return 1;
  alignas(8) uint8_t buffer[kSize + 64];
  auto *header = reinterpret_cast<mach_msg_header_t *>(buffer);
  if (sinkCount) {
    for (long i = 0; i < sinkCount; ++i)
      if (mach_msg(header, MACH_RCV_MSG, 0, sizeof buffer, port, 0, 0))
        return 1;
    header->msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND_ONCE, 0);
    header->msgh_local_port = 0;
    return mach_msg(header, MACH_SEND_MSG, kSize, 0, 0, 0, 0) ? 1 : 0;
  }
  // A server's loop: each reply sent and the next request received in one mach_msg.
  if (mach_msg(header, MACH_RCV_MSG, 0, sizeof buffer, port, 0, 0))
    return 1;
  for (;;) {
    header->msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND_ONCE, 0);
    header->msgh_local_port = 0;
    if (mach_msg(header, MACH_SEND_MSG | MACH_RCV_MSG, kSize, sizeof buffer, port, 0, 0))
      return 1;
  }
}

mach_port_t startMachPeer(Child &child, const std::string &self, const char *root, long sinkCount) {
  const std::string count = std::to_string(sinkCount);
  child = Child(bm::platform::spawnProcess({self, "--peer", root, count}, {}, ""));
  if (!child)
    fail("cannot start the Mach peer");
  for (int i = 0; i < 500; ++i) {
    mach_port_t port = 0;
    if (bootstrap_look_up(bm::platform::taskBootstrapPort().get(),
                          sinkCount ? kSinkName : kEchoName, &port) == 0)
      return port;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fail("the Mach peer did not register");
}

double machRoundTrip(const std::string &self, const char *root, long rounds) {
  Child child;
  const mach_port_t service = startMachPeer(child, self, root, 0);
  mach_port_t replyPort = 0;
  if (mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &replyPort))
    fail("no reply port");
  alignas(8) uint8_t buffer[kSize + 64] = {};
  auto *header = reinterpret_cast<mach_msg_header_t *>(buffer);
  auto once = [&] {
    *header = {MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE),
               kSize,
               service,
               replyPort,
               0,
               7};
    if (mach_msg(header, MACH_SEND_MSG | MACH_RCV_MSG, kSize, sizeof buffer, replyPort, 0, 0))
      fail("a request through deviced failed");
  };
  for (long i = 0; i < rounds / 10; ++i)
    once();
  const auto start = Clock::now();
  for (long i = 0; i < rounds; ++i)
    once();
  return seconds(Clock::now() - start) / rounds;
}

double machRate(const std::string &self, const char *root, long count) {
  Child child;
  const mach_port_t service = startMachPeer(child, self, root, count);
  mach_port_t replyPort = 0;
  if (mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &replyPort))
    fail("no reply port");
  alignas(8) uint8_t buffer[kSize + 64] = {};
  auto *header = reinterpret_cast<mach_msg_header_t *>(buffer);
  const auto start = Clock::now();
  for (long i = 0; i < count; ++i) {
    const bool last = i + 1 == count;
    *header = {MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, last ? MACH_MSG_TYPE_MAKE_SEND_ONCE : 0u),
               kSize,
               service,
               last ? replyPort : 0,
               0,
               7};
    if (mach_msg(header, MACH_SEND_MSG | (last ? MACH_RCV_MSG : 0), kSize, sizeof buffer, replyPort,
                 0, 0))
      fail("a message through deviced failed");
  }
  return count / seconds(Clock::now() - start);
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], "--peer") == 0)
    return machPeer(argv[2], std::atol(argv[3]));
  const bool quick = bm::bench::takeQuick(argc, argv);
  const long rounds = quick ? 2000 : 20000;
  const long stream = quick ? 5000 : 50000;
  const int runs = quick ? 3 : 5;
  using bm::bench::Sample;
  auto sample = [&](auto measure) {
    std::vector<double> values;
    for (int i = 0; i < runs; ++i)
      values.push_back(measure());
    return Sample::of(values);
  };

  // The raw figures first, while this process has no thread but its own.
  const Sample rawTrip = sample([&] { return rawRoundTrip(rounds); });
  const Sample rawPerSecond = sample([&] { return rawRate(stream); });

  const std::string folder = bm::platform::makeTempFolder("bmbench");
  const std::string self = std::filesystem::canonical("/proc/self/exe");
  Child deviced = bm::sim::startDeviced(folder);
  bm::platform::setDeviceRoot(folder);
  const Sample machTrip = sample([&] { return machRoundTrip(self, folder.c_str(), rounds); });
  const Sample machPerSecond = sample([&] { return machRate(self, folder.c_str(), stream); });

  using namespace bm::bench;
  const double tripRatio = machTrip / rawTrip;
  const double rateRatio = machPerSecond / rawPerSecond;
  // Four packets at the least for a brokered request and its reply, against the raw two.
  row("message: request and reply through deviced (64 B)", amount(machTrip * 1e6, "us"),
      amount(rawTrip * 1e6, "us") + " raw socket ping-pong", times(tripRatio), "<= 2.2x",
      verdict(tripRatio <= 2.2), spread(machTrip, "us", 1e6));
  row("message: one-way stream through deviced (64 B)", amount(machPerSecond, "/s"),
      amount(rawPerSecond, "/s") + " raw socket stream", times(rateRatio), ">= 0.25x",
      verdict(rateRatio >= 0.25), spread(machPerSecond, "/s"));
  deviced.stop();
  std::filesystem::remove_all(folder);
  return 0;
}
