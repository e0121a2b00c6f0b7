// One-way inline Mach message latency and throughput through deviced, beside a raw Unix-socket
// write and read of the same size, in the same run.
#include "bm/device_folder.h"
#include "bm/process.h"

#include <mach/mach.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kSize = 64; // a message with a 36-byte payload, like the system's banners
constexpr int kLatencyRounds = 20000;
constexpr int kThroughputMessages = 50000;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Result {
  double latencyMicros;
  double perSecond;
};

Result machRun(mach_port_t port) {
  std::vector<uint8_t> out(kSize), in(kSize + 64);
  auto *header = reinterpret_cast<mach_msg_header_t *>(out.data());
  *header = {MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0), kSize, port, 0, 0, 1};
  auto *received = reinterpret_cast<mach_msg_header_t *>(in.data());

  // Latency: one message sent and taken at a time.
  auto start = Clock::now();
  for (int i = 0; i < kLatencyRounds; ++i) {
    if (mach_msg(header, MACH_SEND_MSG, kSize, 0, 0, 0, 0) ||
        mach_msg(received, MACH_RCV_MSG, 0, in.size(), port, 0, 0))
      std::abort();
  }
  const double latency = seconds(Clock::now() - start) / kLatencyRounds * 1e6;

  // Throughput: a sender thread against a receiver, the queue limit in between.
  start = Clock::now();
  std::thread sender([&] {
    std::vector<uint8_t> message(out);
    for (int i = 0; i < kThroughputMessages; ++i)
      if (mach_msg(reinterpret_cast<mach_msg_header_t *>(message.data()), MACH_SEND_MSG, kSize, 0,
                   0, 0, 0))
        std::abort();
  });
  for (int i = 0; i < kThroughputMessages; ++i)
    if (mach_msg(received, MACH_RCV_MSG, 0, in.size(), port, 0, 0))
      std::abort();
  sender.join();
  return {latency, kThroughputMessages / seconds(Clock::now() - start)};
}

Result socketRun() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair))
    std::abort();
  std::vector<uint8_t> out(kSize), in(kSize);
  auto start = Clock::now();
  for (int i = 0; i < kLatencyRounds; ++i)
    if (::write(pair[0], out.data(), kSize) != kSize || ::read(pair[1], in.data(), kSize) != kSize)
      std::abort();
  const double latency = seconds(Clock::now() - start) / kLatencyRounds * 1e6;
  start = Clock::now();
  std::thread writer([&] {
    for (int i = 0; i < kThroughputMessages; ++i)
      if (::write(pair[0], out.data(), kSize) != kSize)
        std::abort();
  });
  for (int i = 0; i < kThroughputMessages; ++i)
    if (::read(pair[1], in.data(), kSize) != kSize)
      std::abort();
  writer.join();
  ::close(pair[0]);
  ::close(pair[1]);
  return {latency, kThroughputMessages / seconds(Clock::now() - start)};
}

} // namespace

int main(int argc, char **argv, char **envp) {
  bm::platform::startTestProcess(argc, argv, envp);
  char folder[] = "/tmp/bmbench-XXXXXX";
  if (!::mkdtemp(folder))
    return 1;
  const std::string deviced = std::filesystem::path(argv[0]).parent_path() / "deviced";
  char *arguments[] = {const_cast<char *>(deviced.c_str()), folder, nullptr};
  pid_t pid;
  if (::posix_spawn(&pid, deviced.c_str(), nullptr, nullptr, arguments, environ))
    return 1;
  bm::platform::setDeviceRoot(folder);

  mach_port_t port = 0;
  int status = 1;
  if (mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port) == KERN_SUCCESS &&
      mach_port_insert_right(mach_task_self(), port, port, MACH_MSG_TYPE_MAKE_SEND) ==
          KERN_SUCCESS) {
    const Result mach = machRun(port);
    const Result raw = socketRun();
    std::printf("%u-byte one-way messages       latency (us)   messages/s\n", kSize);
    std::printf("  Mach message through deviced %12.2f %12.0f\n", mach.latencyMicros,
                mach.perSecond);
    std::printf("  raw Unix-socket write/read   %12.2f %12.0f\n", raw.latencyMicros, raw.perSecond);
    std::printf("  ratio (deviced / raw)        %12.1fx %11.1fx\n",
                mach.latencyMicros / raw.latencyMicros, raw.perSecond / mach.perSecond);
    status = 0;
  } else {
    std::fprintf(stderr, "message_bench: deviced did not answer\n");
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(folder);
  return status;
}
