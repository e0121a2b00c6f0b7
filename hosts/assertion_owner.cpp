#include "assertion_owner.h"

#include "assertion.h"
#include "bm/device_folder.h"
#include "bm/host_channel.h"
#include "bm/host_protocol.h"
#include "bm/owners.h"
#include "bm/power.h"
#include "bm/timeline.h"
#include "objc/bridge.h"

#include <CoreFoundation/CoreFoundation.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <sstream>

using namespace bm::objc;
using namespace bm::objc::literals;
using bm::platform::HostMessage;

namespace bm::hosts {

namespace {

using Clock = std::chrono::steady_clock;

// How long an application has to end a task that ran out before it is killed.
constexpr std::chrono::seconds kExpirationGrace{3};
// How long the owner waits, after it starts and after a SpringBoard it did not know tells it the
// lock state, before it lets the device sleep: the applications check in again with a new owner,
// and a new SpringBoard launches its applications at boot, and their tasks must reach the owner
// before it judges that nothing keeps the device awake. The phone's own delay is not known; the
// simulated device takes two seconds, well within PreventSleepTime.
constexpr std::chrono::seconds kSettleTime{2};
// How often the owner looks about it (tasks run out, applications that did not end theirs
// killed, processes gone forgotten), in seconds. While the device sleeps, nothing of the
// applications runs and no task's time passes: the owner then looks only for what has ended
// (an application killed, a SpringBoard gone), and once a second is soon enough for that.
constexpr double kTickInterval = 0.2;
constexpr double kSleepingTickInterval = 1.0;

struct Task {
  Ref<> assertion;
  std::optional<Clock::time_point> deadline; // time-limited tasks only
  std::optional<Clock::time_point> expiredAt;
  // An assertion the application took under an identifier of its own: when its time runs out the
  // owner takes it back and tells the application, and neither suspends nor kills it for that.
  bool ownIdentifier = false;
};

struct Process {
  std::string bundleIdentifier;
  platform::SendRight port; // the application's own port
  std::map<unsigned long, Task> tasks;
  bool suspended = false;
};

// Belongs to the main thread, where the service and the ticker run.
struct Owner {
  AssertionClass kind = AssertionClass::Backboardd;
  std::chrono::duration<double> backgroundTime{600};
  std::map<pid_t, Process> processes;
  // The lock state as SpringBoard last told it, held while that SpringBoard lives: lockTeller is
  // the port it sent with its news.
  bool locked = false;
  platform::SendRight lockTeller;
  bool heardFromSpringBoard = false;
  // Whether the device sleeps; the processes paused for it are deviced's to continue.
  bool sleeping = false;
  Clock::time_point sleptAt;
  // No sleep before this time (kSettleTime).
  Clock::time_point settled;
  // The ticker's repeating timer, and its interval.
  Ref<> ticker;
  Ref<> timer;
  double tickInterval = 0;
};

Owner &owner() {
  // Never deleted, so static destruction at exit releases no assertions.
  static auto *state = new Owner();
  return *state;
}

// Whether the send right held under name is now a dead name: its receiver has ended.
bool isDeadName(mach_port_t name) {
  mach_port_urefs_t refs = 0;
  return mach_port_get_refs(mach_task_self(), name, MACH_PORT_RIGHT_DEAD_NAME, &refs) ==
             KERN_SUCCESS &&
         refs > 0;
}

void report(const char *event, const Process &process) {
  platform::reportEvent(event, {{"id", process.bundleIdentifier}});
}

const char *assertionClassName() {
  return owner().kind == AssertionClass::Backboardd ? "BKProcessAssertion" : "SBProcessAssertion";
}

bool preventsSleep(id assertion) {
  return owner().kind == AssertionClass::Backboardd
             ? send<BOOL>(assertion, "shouldReallyPreventIdleSleep"_sel)
             : send<BOOL>(assertion, "preventsIdleSleep"_sel);
}

void forget(pid_t pid) {
  Owner &state = owner();
  auto found = state.processes.find(pid);
  if (found == state.processes.end())
    return;
  state.processes.erase(found);
  if (state.kind == AssertionClass::Backboardd)
    send(send<id>("BKProcess"_cls, "processForPid:"_sel, pid), "invalidate"_sel);
}

void suspend(pid_t pid, Process &process) {
  // Dropping the remaining tasks takes their assertions out of the sleep decision, so a stopped
  // application cannot keep the device awake.
  process.tasks.clear();
  process.suspended = true;
  ::kill(pid, SIGSTOP);
  report("app.suspend", process);
}

// The pid an application's message speaks for, read from its text: only the process itself may
// speak for it, as the kernel's audit trailer tells the sender.
bool fromItself(const HostMessage &message, pid_t pid) { return pid > 0 && message.sender == pid; }

void checkIn(const HostMessage &message) {
  std::istringstream words(message.text);
  pid_t pid = 0;
  std::string bundle, name;
  if (!(words >> pid >> bundle) || !fromItself(message, pid))
    return;
  words >> name;
  Process &process = owner().processes[pid];
  process.bundleIdentifier = bundle;
  process.suspended = false;
  if (message.port) {
    process.port = platform::SendRight(message.port);
  }
  if (owner().kind == AssertionClass::Backboardd &&
      !send<id>("BKProcess"_cls, "processForPid:"_sel, pid))
    send<id>("BKProcess"_cls, "processWithPID:name:eventPortName:"_sel, pid,
             nsstring(name.empty() ? bundle : name), nsstring(bundle));
}

// Takes the assertion of a task, or of an application's own identifier, and tells what it made
// of it: whether its time runs out, and whether it keeps the device awake now.
bool takeAssertion(pid_t pid, Process &process, unsigned long number, const std::string &identifier,
                   bool ownIdentifier) {
  Task &task = process.tasks[number];
  task = Task{};
  task.ownIdentifier = ownIdentifier;
  task.assertion =
      Ref<>::adopt(send<id>(send<id>(objc_getClass(assertionClassName()), "alloc"_sel),
                            "initWithOwnerPID:identifier:"_sel, pid, nsstring(identifier)));
  if (!task.assertion) {
    process.tasks.erase(number);
    return false;
  }
  const bool limited = send<BOOL>(task.assertion.get(), "isTimeLimited"_sel);
  if (limited)
    task.deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(owner().backgroundTime);
  platform::reportEvent("app.assertion",
                        {{"id", process.bundleIdentifier},
                         {"identifier", identifier},
                         {"limited", limited ? "yes" : "no"},
                         {"prevents-sleep", preventsSleep(task.assertion.get()) ? "yes" : "no"}});
  return true;
}

void beginTask(const HostMessage &message) {
  std::istringstream words(message.text);
  pid_t pid = 0;
  unsigned long taskNumber = 0;
  const platform::SendRight reply(message.port);
  if (!(words >> pid >> taskNumber) || !fromItself(message, pid))
    return;
  auto found = owner().processes.find(pid);
  if (found == owner().processes.end())
    return;
  takeAssertion(pid, found->second, taskNumber, kBackgroundTaskIdentifier, false);
}

// "PID NUMBER IDENTIFIER": an assertion under the application's own identifier, answered on the
// port that came with it. One whose number is in use, or whose identifier is no identifier
// (whyNotAssertionIdentifier), is refused.
void beginOwnAssertion(const HostMessage &message) {
  const platform::SendRight reply(message.port);
  std::istringstream words(message.text);
  pid_t pid = 0;
  unsigned long number = 0;
  if (!(words >> pid >> number))
    return;
  // The rest of the text after one space, whatever bytes it holds.
  const std::streamoff at = words.tellg();
  const std::string identifier =
      at > 0 && size_t(at) < message.text.size() && message.text[size_t(at)] == ' '
          ? message.text.substr(size_t(at) + 1)
          : std::string();
  auto found = owner().processes.find(pid);
  const bool taken = fromItself(message, pid) && found != owner().processes.end() &&
                     !found->second.tasks.count(number) &&
                     platform::whyNotAssertionIdentifier(identifier).empty() &&
                     takeAssertion(pid, found->second, number, identifier, true);
  if (reply)
    platform::sendHostMessageToPort(reply.get(), platform::kAssertionAnswer,
                                    std::to_string(number) + (taken ? " yes" : " no"));
}

void endTask(const HostMessage &message) {
  std::istringstream words(message.text);
  pid_t pid = 0;
  unsigned long taskNumber = 0;
  if (!(words >> pid >> taskNumber) || !fromItself(message, pid))
    return;
  auto found = owner().processes.find(pid);
  if (found == owner().processes.end())
    return;
  Process &process = found->second;
  auto task = process.tasks.find(taskNumber);
  if (task == process.tasks.end())
    return;
  const bool expired = task->second.expiredAt.has_value();
  process.tasks.erase(task);
  if (expired)
    suspend(pid, process);
}

bool anyAssertionPreventsSleep() {
  for (const auto &[pid, process] : owner().processes)
    for (const auto &[number, task] : process.tasks)
      if (preventsSleep(task.assertion.get()))
        return true;
  return false;
}

void scheduleTicks();

// The device's sleep is the kernel's: deviced pauses the applications and keeps which it paused,
// so that whoever wakes the device continues them, this owner or one started after it.
void sleep() {
  Owner &state = owner();
  std::vector<pid_t> running;
  for (auto &[pid, process] : state.processes)
    if (!process.suspended)
      running.push_back(pid);
  if (platform::sleepDevice(running) != KERN_SUCCESS)
    return;
  state.sleeping = true;
  state.sleptAt = Clock::now();
  scheduleTicks();
  platform::reportEvent("device.sleep");
}

void wake() {
  Owner &state = owner();
  if (platform::wakeDevice() != KERN_SUCCESS)
    return;
  state.sleeping = false;
  scheduleTicks();
  // Time stood still for the applications while the device slept.
  const Clock::duration slept = Clock::now() - state.sleptAt;
  for (auto &[pid, process] : state.processes) {
    for (auto &[number, task] : process.tasks) {
      if (task.deadline)
        *task.deadline += slept;
      if (task.expiredAt)
        *task.expiredAt += slept;
    }
  }
  platform::reportEvent("device.wake");
}

void decideIdleSleep() {
  Owner &state = owner();
  if (state.locked && !state.sleeping && Clock::now() >= state.settled &&
      !anyAssertionPreventsSleep())
    sleep();
  else if (!state.locked && state.sleeping)
    wake();
}

// A SpringBoard that has ended takes its lock state with it: until a SpringBoard tells it again,
// the device counts as unlocked (and wakes, when it sleeps).
void forgetEndedLockTeller() {
  Owner &state = owner();
  if (state.lockTeller && isDeadName(state.lockTeller.get())) {
    state.lockTeller = {};
    state.locked = false;
  }
}

// Runs out tasks, kills applications that did not end theirs, forgets processes that are gone
// and decides idle sleep.
void tick(id, SEL, id) {
  AutoreleasePool pool;
  Owner &state = owner();
  const Clock::time_point now = Clock::now();
  std::vector<pid_t> gone, killed;
  for (auto &[pid, process] : state.processes) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
      gone.push_back(pid);
      continue;
    }
    if (state.sleeping)
      continue;
    std::vector<unsigned long> takenBack;
    for (auto &[number, task] : process.tasks) {
      if (task.deadline && task.ownIdentifier && now >= *task.deadline) {
        takenBack.push_back(number);
        platform::sendHostMessageToPort(process.port.get(), platform::kTaskExpired,
                                        std::to_string(number));
      } else if (task.deadline && !task.expiredAt && now >= *task.deadline) {
        task.expiredAt = now;
        platform::sendHostMessageToPort(process.port.get(), platform::kTaskExpired,
                                        std::to_string(number));
      } else if (task.expiredAt && now - *task.expiredAt >= kExpirationGrace) {
        killed.push_back(pid);
        break;
      }
    }
    for (unsigned long number : takenBack)
      process.tasks.erase(number);
  }
  for (pid_t pid : killed) {
    report("app.kill", state.processes[pid]);
    ::kill(pid, SIGKILL);
    gone.push_back(pid);
  }
  for (pid_t pid : gone)
    forget(pid);
  // Looked at after the applications: those end with SpringBoard, after it, so one seen gone
  // here finds its SpringBoard's port dead too.
  forgetEndedLockTeller();
  decideIdleSleep();
}

// Ticks at the interval the device's state asks for; a timer of another interval gives way.
void scheduleTicks() {
  Owner &state = owner();
  const double interval = state.sleeping ? kSleepingTickInterval : kTickInterval;
  if (!state.ticker || (state.timer && state.tickInterval == interval))
    return;
  if (state.timer)
    send(state.timer.get(), "invalidate"_sel);
  state.timer = Ref<>::retain(send<id>(
      "NSTimer"_cls, "scheduledTimerWithTimeInterval:target:selector:userInfo:repeats:"_sel,
      interval, state.ticker.get(), "tick:"_sel, nil, BOOL(YES)));
  state.tickInterval = interval;
}

// SpringBoard's lock news, with its port: a SpringBoard the owner did not hear from before gets
// the applications it launches the settle time to check in.
void lockNews(const HostMessage &message, bool locked) {
  Owner &state = owner();
  platform::SendRight teller(message.port);
  if (teller && teller.get() != state.lockTeller.get()) {
    // A SpringBoard that ended unseen between two ticks ends its lock first, as a tick would
    // have: the new one's news does not inherit the old one's sleep.
    forgetEndedLockTeller();
    decideIdleSleep();
    // The first SpringBoard since the owner started is the one it started with; a later one has
    // been started again.
    if (state.heardFromSpringBoard)
      state.settled = std::max(state.settled, Clock::now() + kSettleTime);
    state.heardFromSpringBoard = true;
    state.lockTeller = std::move(teller);
  }
  state.locked = locked;
}

void handle(const HostMessage &message) {
  AutoreleasePool pool;
  // A check-in keeps the port it brings, and an assertion's beginning gives it back itself.
  if (message.id == platform::kProcessCheckIn)
    return checkIn(message);
  if (message.id == platform::kTaskBegin)
    return beginTask(message);
  if (message.id == platform::kAssertionBegin)
    return beginOwnAssertion(message);
  if (message.id == platform::kDeviceLocked || message.id == platform::kDeviceUnlocked) {
    lockNews(message, message.id == platform::kDeviceLocked);
    return decideIdleSleep();
  }
  const platform::SendRight port(message.port);
  switch (message.id) {
  case platform::kTaskEnd:
    endTask(message);
    break;
  case platform::kAllowIdleSleep:
    break;
  default:
    break;
  }
  decideIdleSleep();
}

} // namespace

void startAssertionOwner(AssertionClass kind) {
  Owner &state = owner();
  state.kind = kind;
  if (std::optional<platform::DeviceProfile> profile = platform::readDeviceProfile())
    state.backgroundTime = std::chrono::duration<double>(profile->backgroundTime);
  // Started while the device is locked, the owner has been started again: the applications
  // check in anew before it judges. At boot nothing is locked and nothing waits.
  const platform::PowerState power = platform::devicePowerState();
  if (power.locked || power.sleeping)
    state.settled = Clock::now() + kSettleTime;
  // A backboardd started while the device sleeps takes the sleep over: a device sleeps only
  // while locked, so it counts the device locked until SpringBoard tells it otherwise, and it
  // stays asleep until the unlock. Before iOS 6 the owner is SpringBoard itself, whose start
  // lights the screen: the device wakes, and SpringBoard comes back on its lock screen.
  if (power.sleeping) {
    state.sleeping = true;
    state.sleptAt = Clock::now();
    if (kind == AssertionClass::Backboardd)
      state.locked = true;
    else
      wake();
  }
  platform::serveHostService(platform::kAssertionService, handle);

  Class ticker = ClassBuilder("BMAssertionOwnerTicker", "NSObject"_cls)
                     .method("tick:", "v@:@", tick)
                     .registerClass();
  state.ticker = Ref<>::adopt(send<id>(send<id>(ticker, "alloc"_sel), "init"_sel));
  scheduleTicks();
  CFNotificationCenterPostNotification(CFNotificationCenterGetDarwinNotifyCenter(),
                                       CFSTR("com.apple.assertiond.started"), nullptr, nullptr,
                                       true);
}

} // namespace bm::hosts
