// deviced holding many processes and ports: PROCESSES holders (load_holder), PORTS ports between
// them, each holder's first port named. With all of them running, every name must be found,
// every message with a reply port answered and one posted notification reach every holder (each
// also observes names that nobody posts);
// deviced's resident memory must grow with what it holds (half the holders about half the
// growth), and come back when the holders end: their names gone, and a second round of the same
// leaving deviced no larger than the first did.
//
//   build/bin/load_deviced [PROCESSES] [PORTS]      (200 and 2000 unless given)
#include "load.h"

#include "bm/device_folder.h"
#include "bm/process.h"
#include "objc/bridge.h"

#include "bm/files.h"
#include "bm/owners.h"
#include <CoreFoundation/CoreFoundation.h>
#include <mach/mach.h>

#include <servers/bootstrap.h>

#include <cstdio>
#include <map>
#include <thread>

using namespace bm;
namespace fs = std::filesystem;

namespace {

constexpr const char *kUsage = "load_deviced [PROCESSES] [PORTS]";
// What a round may leave deviced larger than the round before: allocator slack, never a share of
// what the round held.
constexpr long kRoundBoundKiB = 512;
// Names the holders observe between them that nobody posts: what deviced keeps for them must go
// with the holders too.
constexpr long kQuietNames = 8000;

std::string holderName(long index) { return "bm.load.holder." + std::to_string(index); }

// Whether the name is registered now; the look-up's send right is given back.
kern_return_t lookUp(long index) {
  mach_port_t port = 0;
  const kern_return_t result =
      bootstrap_look_up(bm::platform::taskBootstrapPort().get(), holderName(index).c_str(), &port);
  if (result == KERN_SUCCESS)
    mach_port_deallocate(mach_task_self(), port);
  return result;
}

struct Round {
  long beforeKiB = 0, halfKiB = 0, fullKiB = 0, afterKiB = 0;
  long found = 0, answered = 0, pinged = 0, pingedTwice = 0, goneAfter = 0;
};

// Starts holders from..to-1 and waits until each has its name; throws when one does not.
void startHolders(std::vector<std::unique_ptr<load::Child>> &holders, long from, long to,
                  long ports, long processes, const fs::path &root) {
  for (long i = from; i < to; ++i) {
    const long share = ports / processes + (i < ports % processes ? 1 : 0);
    holders.push_back(std::make_unique<load::Child>(
        std::vector<std::string>{BM_LOAD_HOLDER, std::to_string(i), std::to_string(share),
                                 std::to_string(kQuietNames / processes)},
        root));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60 + to);
  for (long i = from; i < to; ++i)
    while (lookUp(i) != KERN_SUCCESS) {
      std::string how;
      if (holders[i]->ended(&how))
        throw std::runtime_error("holder " + std::to_string(i) + " ended (" + how + ")");
      if (sim::interrupted() || std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("holder " + std::to_string(i) + " did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Sends each holder a message with a reply port and counts the answers.
long askEach(long processes) {
  mach_port_t replyPort = 0;
  if (mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &replyPort) != KERN_SUCCESS)
    return 0;
  long answered = 0;
  for (long i = 0; i < processes; ++i) {
    mach_port_t port = 0;
    if (bootstrap_look_up(bm::platform::taskBootstrapPort().get(), holderName(i).c_str(), &port) !=
        KERN_SUCCESS)
      continue;
    mach_msg_header_t message{MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE),
                              sizeof(mach_msg_header_t),
                              port,
                              replyPort,
                              0,
                              static_cast<mach_msg_id_t>(i)};
    union {
      mach_msg_header_t header;
      uint8_t bytes[256];
    } reply;
    if (mach_msg(&message, MACH_SEND_MSG | MACH_SEND_TIMEOUT, sizeof message, 0, MACH_PORT_NULL,
                 5000, MACH_PORT_NULL) == KERN_SUCCESS &&
        mach_msg(&reply.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof reply, replyPort, 5000,
                 MACH_PORT_NULL) == KERN_SUCCESS &&
        reply.header.msgh_id == i + 100)
      ++answered;
    mach_port_deallocate(mach_task_self(), port);
  }
  mach_port_mod_refs(mach_task_self(), replyPort, MACH_PORT_RIGHT_RECEIVE, -1);
  return answered;
}

Round runRound(long processes, long ports, const fs::path &root, pid_t deviced,
               sim::DeviceTimeline &timeline) {
  Round round;
  round.beforeKiB = load::residentKiB(deviced);
  std::vector<std::unique_ptr<load::Child>> holders;
  startHolders(holders, 0, processes / 2, ports, processes, root);
  round.halfKiB = load::residentKiB(deviced);
  startHolders(holders, processes / 2, processes, ports, processes, root);
  round.fullKiB = load::residentKiB(deviced);

  for (long i = 0; i < processes; ++i)
    round.found += lookUp(i) == KERN_SUCCESS;
  round.answered = askEach(processes);
  timeline.read();
  const size_t start = timeline.events().size();
  CFNotificationCenterPostNotification(CFNotificationCenterGetDarwinNotifyCenter(),
                                       CFSTR("bm.load.ping"), nullptr, nullptr, true);
  // Counted, not collected: a holder that heard the one post twice shows.
  std::map<std::string, long> reached;
  auto count = [&] {
    reached.clear();
    for (size_t i = start; i < timeline.events().size(); ++i)
      if (timeline.events()[i].name == "load.ping")
        ++reached[timeline.events()[i].field("holder")];
  };
  timeline.readUntil(
      [&] {
        count();
        return static_cast<long>(reached.size()) >= processes;
      },
      30);
  // A second delivery would come right behind the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  timeline.read();
  count();
  for (const auto &[holder, times] : reached) {
    round.pinged += times == 1;
    round.pingedTwice += times > 1;
  }

  holders.clear(); // each killed and reaped
  // deviced lets a process go when its connections close; its names go with it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    round.goneAfter = 0;
    for (long i = 0; i < processes; ++i)
      round.goneAfter += lookUp(i) == BOOTSTRAP_UNKNOWN_SERVICE;
    if (round.goneAfter == processes || std::chrono::steady_clock::now() > deadline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  round.afterKiB = load::residentKiB(deviced);
  return round;
}

int run(long processes, long ports) {
  const std::string folder = platform::makeTempFolder("bmload");
  struct Remover {
    fs::path path;
    ~Remover() {
      std::error_code error;
      fs::remove_all(path, error);
    }
  } remover{folder};
  platform::ChildProcess deviced = sim::startDeviced(folder);
  platform::setDeviceRoot(folder);
  sim::DeviceTimeline timeline;

  const Round first = runRound(processes, ports, folder, deviced.pid(), timeline);
  const Round second = runRound(processes, ports, folder, deviced.pid(), timeline);
  if (deviced.ended())
    throw std::runtime_error("deviced has ended");

  std::printf("load_deviced: %ld processes holding %ld ports, two rounds\n", processes, ports);
  for (const Round *round : {&first, &second}) {
    std::printf(" round %d\n", round == &first ? 1 : 2);
    load::figure("names found", round->found);
    load::figure("messages answered", round->answered);
    load::figure("notifications delivered once", round->pinged);
    load::figure("  more than once", round->pingedTwice);
    load::figure("names gone after the end", round->goneAfter);
    load::figure("deviced resident before (KiB)", round->beforeKiB);
    load::figure("deviced resident, half held (KiB)", round->halfKiB);
    load::figure("deviced resident, all held (KiB)", round->fullKiB);
    load::figure("deviced resident after the end (KiB)", round->afterKiB);
  }
  const long halfGrowth = first.halfKiB - first.beforeKiB;
  const long fullGrowth = first.fullKiB - first.beforeKiB;
  load::figure("growth, half held (KiB)", halfGrowth);
  load::figure("growth, all held (KiB)", fullGrowth);
  load::figure("second round's end over the first's (KiB)", second.afterKiB - first.afterKiB);
  bool held = true;
  for (const Round *round : {&first, &second})
    held = held && round->found == processes && round->answered == processes &&
           round->pinged == processes && round->pingedTwice == 0 && round->goneAfter == processes;
  // Linear: all the holders cost about twice what half of them do (allocator steps aside).
  const bool linear = fullGrowth <= 5 * halfGrowth / 2 + kRoundBoundKiB;
  return held && (!load::kMemoryCounts ||
                  (linear && second.afterKiB - first.afterKiB <= kRoundBoundKiB))
             ? 0
             : 1;
}

} // namespace

int main(int argc, char **argv, char **envp) {
  const long processes = load::countArgument(argc, argv, 1, 200, kUsage);
  const long ports = load::countArgument(argc, argv, 2, 2000, kUsage);
  load::startClock();
  platform::startPlatformProcess(argc, argv, envp);
  objc::AutoreleasePool pool;
  return load::runLoad("load_deviced", [&] { return run(processes, std::max(ports, processes)); });
}
