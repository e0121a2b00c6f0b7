/*
 * Tracks applications and their background tasks, and stops, resumes or kills their processes as
 * tasks run out and the device sleeps. Messages reach handle, which records check-ins, tasks and
 * the lock state in the one Owner; a timer calls tick every 0.2 seconds to act on elapsed time.
 * Each task holds an assertion object, and decideIdleSleep asks those objects whether the device
 * may sleep. An application must check in before its tasks are accepted.
 */
#include "assertion_owner.h"

#include "assertion.h"
#include "bm/device_folder.h"
#include "bm/host_channel.h"
#include "bm/host_protocol.h"
#include "bm/owners.h"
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

// One background task. Its reference keeps the assertion object alive while the task is listed;
// expiredAt is set when the task's time has run out, and starts the grace period.
struct Task {
  Ref<> assertion;
  std::optional<Clock::time_point> deadline; // time-limited tasks only
  std::optional<Clock::time_point> expiredAt;
};

struct Process {
  std::string bundleIdentifier;
  platform::SendRight port; // the application's own port
  std::map<unsigned long, Task> tasks;
  // Set when an expired task has ended; wake leaves such a process stopped, and a new check-in
  // clears the mark.
  bool suspended = false;
  bool paused = false; // stopped while the device sleeps
};

struct Owner {
  AssertionClass kind = AssertionClass::Backboardd;
  std::chrono::duration<double> backgroundTime{600};
  std::map<pid_t, Process> processes;
  bool locked = false;
  bool sleeping = false;
  Clock::time_point sleptAt;
};

Owner &owner() {
  // Never deleted, so static destruction at exit releases no assertions.
  static auto *state = new Owner();
  return *state;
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

void checkIn(const HostMessage &message) {
  std::istringstream words(message.text);
  pid_t pid = 0;
  std::string bundle, name;
  if (!(words >> pid >> bundle) || pid <= 0)
    return;
  words >> name;
  // A pid that checks in again keeps its entry and its tasks; its bundle identifier is replaced.
  Process &process = owner().processes[pid];
  process.bundleIdentifier = bundle;
  process.suspended = false;
  if (message.port) {
    process.port = platform::SendRight(message.port);
  }
  // Looked up first so that a repeated check-in makes no second BKProcess.
  if (owner().kind == AssertionClass::Backboardd &&
      !send<id>("BKProcess"_cls, "processForPid:"_sel, pid))
    send<id>("BKProcess"_cls, "processWithPID:name:eventPortName:"_sel, pid,
             nsstring(name.empty() ? bundle : name), nsstring(bundle));
}

void beginTask(const HostMessage &message) {
  std::istringstream words(message.text);
  pid_t pid = 0;
  unsigned long taskNumber = 0;
  const platform::SendRight reply(message.port);
  if (!(words >> pid >> taskNumber))
    return;
  auto found = owner().processes.find(pid);
  if (found == owner().processes.end())
    return;
  Task &task = found->second.tasks[taskNumber];
  task.assertion = Ref<>::adopt(send<id>(send<id>(objc_getClass(assertionClassName()), "alloc"_sel),
                                         "initWithOwnerPID:identifier:"_sel, pid,
                                         nsstring(kBackgroundTaskIdentifier)));
  const bool limited = send<BOOL>(task.assertion.get(), "isTimeLimited"_sel);
  if (limited)
    task.deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(owner().backgroundTime);
  // What the owner made of the task: whether its time runs out, and whether it keeps the device
  // awake now.
  platform::reportEvent("app.assertion",
                        {{"id", found->second.bundleIdentifier},
                         {"limited", limited ? "yes" : "no"},
                         {"prevents-sleep", preventsSleep(task.assertion.get()) ? "yes" : "no"}});
}

void endTask(const HostMessage &message) {
  std::istringstream words(message.text);
  pid_t pid = 0;
  unsigned long taskNumber = 0;
  if (!(words >> pid >> taskNumber))
    return;
  auto found = owner().processes.find(pid);
  if (found == owner().processes.end())
    return;
  Process &process = found->second;
  auto task = process.tasks.find(taskNumber);
  if (task == process.tasks.end())
    return;
  // Read before the erase destroys the task. Ending a task in time leaves the application running;
  // ending it after expiry suspends the application and drops its other tasks.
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

void sleep() {
  Owner &state = owner();
  state.sleeping = true;
  state.sleptAt = Clock::now();
  // Only processes stopped here are marked paused, so that wake does not continue one that suspend
  // had stopped.
  for (auto &[pid, process] : state.processes)
    if (!process.suspended && ::kill(pid, SIGSTOP) == 0)
      process.paused = true;
  platform::reportEvent("device.sleep");
}

void wake() {
  Owner &state = owner();
  state.sleeping = false;
  // Time stood still for the applications while the device slept.
  const Clock::duration slept = Clock::now() - state.sleptAt;
  for (auto &[pid, process] : state.processes) {
    if (process.paused)
      ::kill(pid, SIGCONT);
    process.paused = false;
    for (auto &[number, task] : process.tasks) {
      // A deadline at 100 s with a sleep from 40 s to 70 s moves to 130 s: 60 s are left, as
      // before.
      if (task.deadline)
        *task.deadline += slept;
      if (task.expiredAt)
        *task.expiredAt += slept;
    }
  }
  platform::reportEvent("device.wake");
}

// Acts only on a change, so it can be called after a message and on each tick: a locked device
// already asleep, or an unlocked one awake, stays as it is.
void decideIdleSleep() {
  Owner &state = owner();
  if (state.locked && !state.sleeping && !anyAssertionPreventsSleep())
    sleep();
  else if (!state.locked && state.sleeping)
    wake();
}

// Runs out tasks, kills applications that did not end theirs, forgets processes that are gone
// and decides idle sleep.
void tick(id, SEL, id) {
  AutoreleasePool pool;
  Owner &state = owner();
  const Clock::time_point now = Clock::now();
  // Collected here and erased after the loop, since forget would invalidate the iterator the loop
  // stands on.
  std::vector<pid_t> gone, killed;
  for (auto &[pid, process] : state.processes) {
    // Signal 0 only tests for existence; another error, such as EPERM, does not mean that the
    // process is gone.
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
      gone.push_back(pid);
      continue;
    }
    // Deadlines are moved only at wake, so comparing them during sleep would expire tasks too
    // early.
    if (state.sleeping)
      continue;
    for (auto &[number, task] : process.tasks) {
      // With 600 s allowed, the first tick at or after 600 s notifies the application; if the task
      // is still listed 3 s after that, the process is killed.
      if (task.deadline && !task.expiredAt && now >= *task.deadline) {
        task.expiredAt = now;
        platform::sendHostMessageToPort(process.port.get(), platform::kTaskExpired,
                                        std::to_string(number));
      } else if (task.expiredAt && now - *task.expiredAt >= kExpirationGrace) {
        killed.push_back(pid);
        // One overdue task is enough; going on could list the pid twice.
        break;
      }
    }
  }
  for (pid_t pid : killed) {
    report("app.kill", state.processes[pid]);
    ::kill(pid, SIGKILL);
    gone.push_back(pid);
  }
  for (pid_t pid : gone)
    forget(pid);
  decideIdleSleep();
}

void handle(const HostMessage &message) {
  AutoreleasePool pool;
  // A check-in keeps the port it brings, and a task's beginning gives it back itself.
  if (message.id == platform::kProcessCheckIn)
    return checkIn(message);
  if (message.id == platform::kTaskBegin)
    return beginTask(message);
  const platform::SendRight port(message.port);
  switch (message.id) {
  case platform::kTaskEnd:
    endTask(message);
    break;
  case platform::kDeviceLocked:
    owner().locked = true;
    break;
  case platform::kDeviceUnlocked:
    owner().locked = false;
    break;
  // No state changes, but the message still brings on the decision below without waiting for a
  // tick.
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
  // Set before the service starts, since the handlers depend on the kind and the background time.
  // Without a device profile the time stays at 600 s.
  state.kind = kind;
  if (std::optional<platform::DeviceProfile> profile = platform::readDeviceProfile())
    state.backgroundTime = std::chrono::duration<double>(profile->backgroundTime);
  platform::serveHostService(platform::kAssertionService, handle);

  Class ticker = ClassBuilder("BMAssertionOwnerTicker", "NSObject"_cls)
                     .method("tick:", "v@:@", tick)
                     .registerClass();
  id target = send<id>(send<id>(ticker, "alloc"_sel), "init"_sel);
  send<id>("NSTimer"_cls, "scheduledTimerWithTimeInterval:target:selector:userInfo:repeats:"_sel,
           0.2, target, "tick:"_sel, nil, BOOL(YES));
  // Posted last, once the service and the timer have been set up for whoever reacts to it.
  CFNotificationCenterPostNotification(CFNotificationCenterGetDarwinNotifyCenter(),
                                       CFSTR("com.apple.assertiond.started"), nullptr, nullptr,
                                       true);
}

} // namespace bm::hosts
