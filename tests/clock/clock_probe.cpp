// A process for the clock's tests, in one of these parts:
//
//   clock_probe drive PART...   starts a device clock, starts `clock_probe PART...` as a process of
//                               its device, sleeps 1 ms of device time, says the device time it
//                               woke at ("woke T"), and waits for the part to end
//   clock_probe read-raw        waits for ever in a read the clock cannot see (the kernel's own)
//   clock_probe read            waits 50 ms of device time for a pipe, in the C library's read
//   clock_probe spin-start      says the device time ("began T"), spends 300 ms of processor time
//                               and says the device time again ("spun T")
#include "bm/clock.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <spawn.h>
#include <string>
#include <vector>

extern char **environ;

namespace {

double processorSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

int drive(int argc, char **argv) {
  bm::clock::start(bm::clock::Mode::Device);
  std::vector<char *> words{argv[0]};
  for (int i = 2; i < argc; ++i)
    words.push_back(argv[i]);
  words.push_back(nullptr);
  pid_t part = 0;
  if (posix_spawn(&part, argv[0], nullptr, nullptr, words.data(), environ) != 0)
    return 3;
  const timespec millisecond{0, 1000000};
  nanosleep(&millisecond, nullptr);
  std::printf("woke %.6f\n", bm::clock::deviceSeconds());
  std::fflush(stdout);
  int status = 0;
  waitpid(part, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
}

} // namespace

int main(int argc, char **argv) {
  const std::string part = argc > 1 ? argv[1] : "";
  if (part == "drive" && argc > 2)
    return drive(argc, argv);
  if (part == "read-raw" || part == "read") {
    int ends[2];
    if (pipe(ends) != 0)
      return 3;
    char byte;
    if (part == "read-raw")
      return ::syscall(SYS_read, ends[0], &byte, 1) < 0 ? 3 : 0;
    pollfd readable{ends[0], POLLIN, 0};
    return poll(&readable, 1, 50) == 0 ? 0 : 3;
  }
  if (part == "spin-start") {
    std::printf("began %.6f\n", bm::clock::deviceSeconds());
    for (const double until = processorSeconds() + 0.3; processorSeconds() < until;)
      ;
    std::printf("spun %.6f\n", bm::clock::deviceSeconds());
    return 0;
  }
  std::fprintf(stderr, "usage: clock_probe drive PART | read-raw | read | spin-start\n");
  return 2;
}
