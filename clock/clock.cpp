// The device clock: the table's rules, a process's and a thread's part in it, and the keeper.
//
// Threads: each thread changes its own slot, and wakes others', under the table's lock only. The
// keeper is a thread of the process that started the clock; it takes no part itself.
#include "clock_internal.h"

#include "bm/clock.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/futex.h>
#include <string>

namespace bm::clock {

Table *table = nullptr;
int pokeSignal = 0;
__thread ThreadSlot *self = nullptr;
__thread volatile sig_atomic_t poked = 0;
__thread bool outside = false;
int selfProcess = -1;
__thread bool startingKeeper = false;

namespace {

int64_t nanos(const timespec &t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

int64_t machineClock(clockid_t id) {
  timespec t{};
  ::syscall(SYS_clock_gettime, id, &t);
  return nanos(t);
}

long futex(std::atomic<int32_t> *word, int op, int32_t value, const timespec *timeout) {
  return ::syscall(SYS_futex, reinterpret_cast<int32_t *>(word), op, value, timeout, nullptr, 0);
}

void onPoke(int) { poked = 1; }

void copyName(char *to, size_t size, const char *from) {
  std::snprintf(to, size, "%s", from ? from : "");
}

void say(const std::string &text) {
  const char *at = text.data();
  size_t left = text.size();
  while (left) {
    const ssize_t n = ::syscall(SYS_write, 2, at, left);
    if (n <= 0)
      return;
    at += n;
    left -= size_t(n);
  }
}

bool isCounted(const ThreadSlot &slot) {
  if (slot.state != State::Running && slot.state != State::Woken)
    return false;
  return slot.process < 0 || !table->processes[slot.process].stopped;
}

} // namespace

int64_t wallNow() { return machineClock(CLOCK_MONOTONIC); }

int currentTid() {
  static __thread int tid = 0;
  if (!tid)
    tid = static_cast<int>(::syscall(SYS_gettid));
  return tid;
}

char stateOf(int pid) {
  char path[64], text[512];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  const int fd = static_cast<int>(::syscall(SYS_open, path, O_RDONLY | O_CLOEXEC));
  if (fd < 0)
    return 0;
  const ssize_t n = ::syscall(SYS_read, fd, text, sizeof text - 1);
  ::syscall(SYS_close, fd);
  if (n <= 0)
    return 0;
  text[n] = 0;
  const char *close = std::strrchr(text, ')');
  return close && close[1] == ' ' ? close[2] : 0;
}

// Gone, or gone but not yet reaped.
bool holderGone(int pid) {
  if (::syscall(SYS_kill, pid, 0) < 0 && errno == ESRCH)
    return true;
  const char state = stateOf(pid);
  return state == 0 || state == 'Z' || state == 'X';
}

// The lock: a futex word any process may take. A holder that died with it (SIGKILL) is seen gone
// by the next who waits for it, and the lock is taken from it.
void lock() {
  int32_t c = 0;
  if (table->lockWord.compare_exchange_strong(c, 1, std::memory_order_acquire)) {
    table->lockPid = ::getpid();
    return;
  }
  if (c != 2)
    c = table->lockWord.exchange(2, std::memory_order_acquire);
  while (c != 0) {
    const timespec patience{0, 200000000};
    if (futex(&table->lockWord, FUTEX_WAIT, 2, &patience) < 0 && errno == ETIMEDOUT) {
      const int holder = table->lockPid;
      if (holder > 0 && holderGone(holder))
        table->lockWord.store(0);
    }
    c = table->lockWord.exchange(2, std::memory_order_acquire);
  }
  table->lockPid = ::getpid();
}

// The lock, or false when it could not be had within `patience` nanoseconds of real time.
bool lockWithin(int64_t patience) {
  const int64_t giveUp = wallNow() + patience;
  for (;;) {
    int32_t free = 0;
    if (table->lockWord.compare_exchange_strong(free, 1, std::memory_order_acquire)) {
      table->lockPid = ::getpid();
      return true;
    }
    const int holder = table->lockPid;
    if (holder > 0 && holderGone(holder))
      table->lockWord.store(0);
    if (wallNow() > giveUp)
      return false;
    const timespec moment{0, 1000000};
    ::syscall(SYS_nanosleep, &moment, nullptr);
  }
}

void unlock() {
  table->lockPid = 0;
  if (table->lockWord.exchange(0, std::memory_order_release) == 2)
    futex(&table->lockWord, FUTEX_WAKE, 1, nullptr);
}

void poke(const ThreadSlot &slot) { ::syscall(SYS_tgkill, slot.pid, slot.tid, pokeSignal); }

void setState(ThreadSlot &slot, State state) {
  const bool before = isCounted(slot);
  slot.state = state;
  slot.since = wallNow();
  const bool after = isCounted(slot);
  if (after && !before) {
    ++table->busy;
    ++table->epoch;
    table->resting = 0;
  } else if (before && !after) {
    --table->busy;
    if (table->busy == 0)
      startRound();
  }
}

void addBusy() {
  ++table->busy;
  ++table->epoch;
  table->resting = 0;
}

void dropBusy() {
  if (--table->busy == 0)
    startRound();
}

// Nothing runs: every thread waiting on descriptors is asked, at once, whether anything has
// reached it (a byte, a hang-up, a child's exit). Rest is found when every one has answered
// nothing and nothing ran meanwhile.
void startRound() {
  if (table->busy != 0)
    return;
  ++table->round;
  ++table->rounds;
  table->roundEpoch = table->epoch;
  table->unanswered = 0;
  for (ThreadSlot &slot : table->threads) {
    if (slot.state != State::Waiting || !slot.watchesFds || slot.tid == 0)
      continue;
    if (slot.process >= 0 && table->processes[slot.process].stopped)
      continue;
    slot.asked = table->round;
    ++table->unanswered;
    poke(slot);
  }
  if (table->unanswered == 0)
    foundRest();
}

void answered(uint64_t round) {
  if (round != table->round || table->epoch != table->roundEpoch || table->busy != 0)
    return;
  if (--table->unanswered == 0)
    foundRest();
}

int64_t nextDeadline() {
  int64_t next = kNever;
  for (const ThreadSlot &slot : table->threads)
    if (slot.state == State::Waiting && slot.deadline < next &&
        (slot.process < 0 || !table->processes[slot.process].stopped))
      next = slot.deadline;
  return next;
}

void wakeDue() {
  const int64_t now = table->now.load();
  for (ThreadSlot &slot : table->threads) {
    if (slot.state != State::Waiting || slot.deadline > now)
      continue;
    if (slot.process >= 0 && table->processes[slot.process].stopped)
      continue;
    slot.woke = kByDeadline;
    setState(slot, State::Woken);
    poke(slot);
  }
}

void foundRest() {
  table->lastRest = wallNow();
  table->resting = 1;
  table->restEpoch = table->epoch;
  const int64_t next = nextDeadline();
  // A paced clock jumps here only to what is due already (a skip took it ahead of the device);
  // the keeper jumps to the rest once the wall clock has caught up.
  if (static_cast<Mode>(table->mode) == Mode::Paced &&
      next > wallNow() - table->wallBegan + table->paceOffset)
    return;
  if (next == kNever)
    return; // nothing is due: only the watchdog can end this
  if (next > table->now.load())
    table->now.store(next);
  ++table->jumps;
  wakeDue();
}

// --- A process's and a thread's part ------------------------------------------------------------

ThreadSlot *claimSlot(int pid, int tid) {
  for (ThreadSlot &slot : table->threads)
    if (slot.state == State::Free) {
      std::memset(&slot, 0, sizeof slot);
      slot.pid = pid;
      slot.tid = tid;
      slot.process = selfProcess;
      slot.deadline = kNever;
      slot.state = State::Free;
      if (tid == currentTid())
        slot.handle = static_cast<uint64_t>(pthread_self());
      setState(slot, State::Running);
      return &slot;
    }
  return nullptr;
}

namespace {

void tableFull(const char *what) {
  say(std::string("device clock: no room for another ") + what + "\n");
  ::abort();
}

// This process in the table; slots a pid left there before an exec are taken back.
void joinProcess() {
  const int pid = ::getpid();
  char name[32] = "?";
  if (int fd = static_cast<int>(::syscall(SYS_open, "/proc/self/comm", O_RDONLY | O_CLOEXEC));
      fd >= 0) {
    const ssize_t n = ::syscall(SYS_read, fd, name, sizeof name - 1);
    name[n > 0 ? n : 0] = 0;
    if (char *end = std::strchr(name, '\n'))
      *end = 0;
    ::syscall(SYS_close, fd);
  }
  lock();
  for (ThreadSlot &slot : table->threads)
    if (slot.state != State::Free && slot.pid == pid) {
      slot.process = -1;
      setState(slot, State::Free);
    }
  selfProcess = -1;
  for (int i = 0; i < kProcesses; ++i)
    if (table->processes[i].pid == pid || (selfProcess < 0 && table->processes[i].pid == 0))
      selfProcess = i;
  if (selfProcess < 0) {
    unlock();
    tableFull("process");
  }
  ProcessSlot &process = table->processes[selfProcess];
  process.pid = pid;
  process.stopped = 0;
  copyName(process.name, sizeof process.name, name);
  self = claimSlot(pid, currentTid());
  if (!self) {
    unlock();
    tableFull("thread");
  }
  copyName(self->call, sizeof self->call, "start");
  if (const char *start = std::getenv(kStartVariable))
    endStart(std::strtoull(start, nullptr, 10));
  unlock();
  ::unsetenv(kStartVariable);
}

// A forked child is a process of its own, busy from before the fork until it has joined.
uint64_t forking = 0;

void beforeFork() {
  if (table && !outside)
    forking = beginStart("a forked child");
}

void inForkedChild() {
  if (!table || !forking)
    return;
  self = nullptr;
  char id[24];
  std::snprintf(id, sizeof id, "%llu", static_cast<unsigned long long>(forking));
  ::setenv(kStartVariable, id, 1);
  joinProcess();
}

void installPoke() {
  static bool once = false;
  if (!once) {
    once = true;
    pthread_atfork(beforeFork, nullptr, inForkedChild);
  }
  pokeSignal = SIGRTMAX - 2;
  using Sigaction = int (*)(int, const struct sigaction *, struct sigaction *);
  static auto realSigaction = reinterpret_cast<Sigaction>(dlsym(RTLD_NEXT, "sigaction"));
  struct sigaction action {};
  action.sa_handler = onPoke;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  realSigaction(pokeSignal, &action, nullptr);
  // Blocked everywhere but inside the clock's own waits, which let it through atomically: a poke
  // sent before the wait begins is never lost, and none reaches any other call.
  sigset_t poke;
  sigemptyset(&poke);
  sigaddset(&poke, pokeSignal);
  ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &poke, nullptr, kSigsetSize);
}

bool mapTable(const char *path, bool create) {
  const int fd = static_cast<int>(::syscall(SYS_open, path, O_RDWR | O_CLOEXEC));
  if (fd < 0)
    return false;
  if (create && ::ftruncate(fd, sizeof(Table)) != 0) {
    ::close(fd);
    return false;
  }
  void *memory = ::mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (memory == MAP_FAILED)
    return false;
  table = static_cast<Table *>(memory);
  return true;
}

} // namespace

// A process started by one that takes part joins as it loads, before any code of its own runs.
__attribute__((constructor(101))) void joinAtLoad() {
  const char *path = std::getenv(kTableVariable);
  if (!path || !*path)
    return;
  if (!mapTable(path, false) || table->magic != kMagic) {
    say(std::string("device clock: cannot join the clock at ") + path + "\n");
    ::abort();
  }
  installPoke();
  joinProcess();
}

bool participating() { return table != nullptr; }

ThreadSlot *ensureThread() {
  if (self || outside)
    return self;
  lock();
  self = claimSlot(::getpid(), currentTid());
  unlock();
  if (!self)
    tableFull("thread");
  return self;
}

uint64_t beginStart(const char *what) {
  lock();
  for (Start &start : table->starts)
    if (start.id == 0) {
      start.id = ++table->nextStart;
      start.pid = 0;
      start.starter = ::getpid();
      start.since = wallNow();
      copyName(start.what, sizeof start.what, what);
      addBusy();
      const uint64_t id = start.id;
      unlock();
      return id;
    }
  unlock();
  tableFull("process start");
  return 0;
}

void startedAs(uint64_t id, int pid) {
  lock();
  for (Start &start : table->starts)
    if (start.id == id)
      start.pid = pid;
  unlock();
}

void endStart(uint64_t id) {
  for (Start &start : table->starts)
    if (start.id == id && id != 0) {
      start.id = 0;
      dropBusy();
    }
}

void leaveThread() {
  if (!self)
    return;
  lock();
  // Whoever joins this thread has its wait ended by this exit.
  const uint64_t me = static_cast<uint64_t>(pthread_self());
  for (ThreadSlot &slot : table->threads)
    if (slot.state == State::Waiting && slot.pid == self->pid && slot.waitsOn == me &&
        std::strcmp(slot.call, "pthread_join") == 0) {
      slot.woke = kBySignal;
      setState(slot, State::Woken);
    }
  setState(*self, State::Free);
  unlock();
  self = nullptr;
}

// --- Waits --------------------------------------------------------------------------------------

void enterWait(const char *call, int64_t deadline, bool fds, uint64_t on) {
  lock();
  enterWaitLocked(call, deadline, fds, on);
  unlock();
}

void enterWaitLocked(const char *call, int64_t deadline, bool fds, uint64_t on) {
  ThreadSlot &slot = *self;
  slot.deadline = deadline;
  slot.watchesFds = fds;
  slot.waitsOn = on;
  slot.order = ++table->order;
  slot.woke = kNotWoken;
  slot.asked = 0;
  copyName(slot.call, sizeof slot.call, call);
  setState(slot, State::Waiting);
}

int leaveWait() {
  ThreadSlot &slot = *self;
  lock();
  const int woke = slot.woke;
  setState(slot, State::Running);
  slot.asked = 0;
  slot.waitsOn = 0;
  slot.deadline = kNever;
  slot.woke = kNotWoken;
  unlock();
  return woke;
}

Poke takePoke() {
  poked = 0;
  ThreadSlot &slot = *self;
  lock();
  Poke poke{slot.state == State::Woken, slot.asked};
  unlock();
  return poke;
}

void answer(uint64_t round) {
  ThreadSlot &slot = *self;
  lock();
  if (slot.asked == round) {
    slot.asked = 0;
    answered(round);
  }
  unlock();
}

int wakeWaiters(uint64_t on, bool all) {
  if (!table)
    return 0;
  const int pid = ::getpid();
  int woken = 0;
  lock();
  for (;;) {
    ThreadSlot *first = nullptr;
    for (ThreadSlot &slot : table->threads)
      if (slot.state == State::Waiting && slot.pid == pid && slot.waitsOn == on &&
          (!first || slot.order < first->order))
        first = &slot;
    if (!first)
      break;
    first->woke = kBySignal;
    setState(*first, State::Woken);
    poke(*first);
    ++woken;
    if (!all)
      break;
  }
  unlock();
  return woken;
}

bool threadKnown(uint64_t handle) {
  const int pid = ::getpid();
  for (const ThreadSlot &slot : table->threads)
    if (slot.state != State::Free && slot.pid == pid && slot.handle == handle)
      return true;
  return false;
}

int64_t deviceNow() { return table->now.load(std::memory_order_acquire); }

int64_t toDevice(clockid_t id, const timespec &at) {
  const int64_t base = isCalendar(id) ? table->realBase : table->monotonicBase;
  return nanos(at) - base;
}

bool isCalendar(clockid_t id) {
  return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_TAI ||
         id == CLOCK_REALTIME_ALARM;
}

bool isElapsed(clockid_t id) {
  return id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_RAW || id == CLOCK_MONOTONIC_COARSE ||
         id == CLOCK_BOOTTIME || id == CLOCK_BOOTTIME_ALARM;
}

timespec fromDevice(clockid_t id, int64_t device) {
  const int64_t at = device + (isCalendar(id) ? table->realBase : table->monotonicBase);
  return timespec{static_cast<time_t>(at / 1000000000), static_cast<long>(at % 1000000000)};
}

// --- Signals that stop, continue or end a process ------------------------------------------------

namespace {

int processIndex(int pid) {
  for (int i = 0; i < kProcesses; ++i)
    if (table->processes[i].pid == pid)
      return i;
  return -1;
}

bool signalPending(int pid, int signal) {
  char path[64], text[4096];
  std::snprintf(path, sizeof path, "/proc/%d/status", pid);
  const int fd = static_cast<int>(::syscall(SYS_open, path, O_RDONLY | O_CLOEXEC));
  if (fd < 0)
    return false;
  const ssize_t n = ::syscall(SYS_read, fd, text, sizeof text - 1);
  ::syscall(SYS_close, fd);
  if (n <= 0)
    return false;
  text[n] = 0;
  const uint64_t bit = uint64_t(1) << (signal - 1);
  for (const char *field : {"ShdPnd:", "SigPnd:"})
    if (const char *at = std::strstr(text, field))
      if (std::strtoull(at + std::strlen(field), nullptr, 16) & bit)
        return true;
  return false;
}

void pause(long microseconds) {
  const timespec t{0, microseconds * 1000};
  ::syscall(SYS_nanosleep, &t, nullptr);
}

// Waits (on the wall clock, counted busy) until what the signal does has been done.
void awaitEffect(int pid, int signal) {
  const int64_t giveUp = wallNow() + 5000000000LL;
  while (wallNow() < giveUp) {
    const char state = stateOf(pid);
    if (state == 0 || state == 'Z' || state == 'X')
      return;
    if (signal == SIGSTOP && (state == 'T' || state == 't'))
      return;
    if (signal != SIGKILL && signal != SIGSTOP && !signalPending(pid, signal))
      return;
    pause(100);
  }
}

} // namespace

void beforeSignal(int pid, int signal) {
  if (!table || pid <= 0 || signal != SIGCONT)
    return;
  lock();
  if (const int index = processIndex(pid); index >= 0 && table->processes[index].stopped) {
    table->processes[index].stopped = 0;
    for (ThreadSlot &slot : table->threads)
      if (slot.process == index && (slot.state == State::Running || slot.state == State::Woken))
        addBusy();
    wakeDue();
  }
  unlock();
}

void stopping(int index) {
  if (index < 0 || table->processes[index].stopped)
    return;
  int counted = 0;
  for (const ThreadSlot &slot : table->threads)
    if (slot.process == index && isCounted(slot))
      ++counted;
  table->processes[index].stopped = 1;
  table->busy -= counted;
  // A round that asked its threads waits for no answer from a stopped process.
  if (table->busy == 0)
    startRound();
}

namespace {

long send(int pid, int signal, int pidfd) {
  return pidfd >= 0 ? ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0)
                    : ::syscall(SYS_kill, pid, signal);
}

bool isStop(int signal) {
  return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

} // namespace

// A stop is sent while holding the lock, and counted before the lock is let go: a process never
// stops while one of its threads holds the lock (every process would wait for it for ever).
int sendSignal(int pid, int signal, int pidfd) {
  if (!table || pid <= 0 || signal == 0)
    return static_cast<int>(send(pid, signal, pidfd));
  if (pid == ::getpid() && isStop(signal))
    return stopSelf();
  beforeSignal(pid, signal);
  lock();
  const int index = processIndex(pid);
  if (signal == SIGKILL && index >= 0) {
    // Killed while holding the lock, it would leave it held until it had been reaped.
    const long sent = send(pid, signal, pidfd);
    unlock();
    if (sent == 0)
      awaitEffect(pid, signal);
    return static_cast<int>(sent);
  }
  if (signal != SIGSTOP || index < 0) {
    unlock();
    const long sent = send(pid, signal, pidfd);
    if (sent == 0 && index >= 0 && signal != SIGCONT)
      awaitEffect(pid, signal);
    return static_cast<int>(sent);
  }
  const long sent = send(pid, signal, pidfd);
  if (sent == 0) {
    awaitEffect(pid, signal);
    stopping(index);
  }
  unlock();
  return static_cast<int>(sent);
}

// A process stops itself through the keeper, which stops it as it stops any other.
int stopSelf() {
  lock();
  table->processes[selfProcess].stopAsked = 1;
  unlock();
  while (table->processes[selfProcess].stopAsked || table->processes[selfProcess].stopped)
    pause(200);
  return 0;
}

// --- The keeper: gone processes, the watchdog, the paced clock -----------------------------------

namespace {

int watchdogSeconds() {
  const char *text = std::getenv(kWatchdogVariable);
  const int seconds = text ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 20;
}

std::string readSmall(const std::string &path) {
  const int fd = static_cast<int>(::syscall(SYS_open, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd < 0)
    return {};
  char text[256];
  const ssize_t n = ::syscall(SYS_read, fd, text, sizeof text - 1);
  ::syscall(SYS_close, fd);
  std::string read(text, n > 0 ? size_t(n) : 0);
  while (!read.empty() && (read.back() == '\n' || read.back() == ' '))
    read.pop_back();
  return read;
}

const char *syscallName(long number) {
  switch (number) {
  case SYS_read:
    return "read";
  case SYS_write:
    return "write";
  case SYS_futex:
    return "futex (a lock, a semaphore or a condition the clock does not know)";
  case SYS_wait4:
    return "wait4";
  case SYS_waitid:
    return "waitid";
  case SYS_accept:
    return "accept";
  case SYS_accept4:
    return "accept4";
  case SYS_recvfrom:
    return "recvfrom";
  case SYS_recvmsg:
    return "recvmsg";
  case SYS_connect:
    return "connect";
  case SYS_pause:
    return "pause";
  case SYS_rt_sigsuspend:
    return "sigsuspend";
  case SYS_rt_sigtimedwait:
    return "sigtimedwait";
  case SYS_nanosleep:
    return "nanosleep";
  case SYS_clock_nanosleep:
    return "clock_nanosleep";
  case SYS_poll:
    return "poll";
  case SYS_ppoll:
    return "ppoll";
  case SYS_select:
    return "select";
  case SYS_pselect6:
    return "pselect6";
  case SYS_epoll_wait:
    return "epoll_wait";
  case SYS_epoll_pwait:
    return "epoll_pwait";
  case SYS_flock:
    return "flock";
  case SYS_sched_yield:
    return "sched_yield";
  default:
    return nullptr;
  }
}

// What the kernel says a thread is doing: "in read(2)" or "running".
std::string kernelView(int pid, int tid) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
  const std::string syscall = readSmall(task + "/syscall");
  if (syscall == "running")
    return "running on a processor";
  if (!syscall.empty() && syscall[0] != '-') {
    const long number = std::strtol(syscall.c_str(), nullptr, 10);
    const char *name = syscallName(number);
    return std::string("in the call ") + (name ? name : "#" + std::to_string(number)) +
           ", a wait the device clock does not know";
  }
  const char state = stateOf(tid);
  return state == 'R' ? "running on a processor"
                      : std::string("in the kernel (state ") + state + ")";
}

std::string describeThread(const ThreadSlot &slot) {
  const ProcessSlot *process = slot.process >= 0 ? &table->processes[slot.process] : nullptr;
  const std::string task =
      "/proc/" + std::to_string(slot.pid) + "/task/" + std::to_string(slot.tid) + "/comm";
  std::string line = "  ";
  line += process ? process->name : "?";
  line += " (pid " + std::to_string(slot.pid) + "), thread \"" + readSmall(task) + "\" (tid " +
          std::to_string(slot.tid) + "): ";
  if (slot.state == State::Woken)
    line += "woken from " + std::string(slot.call) + " and not yet back";
  else if (slot.state == State::Waiting)
    line += std::string("waits in ") + slot.call +
            (slot.deadline == kNever ? " with no deadline" : " with a deadline");
  else
    line += kernelView(slot.pid, slot.tid) + " (the last wait it left: " + slot.call + ")";
  return line + "\n";
}

// Stops the run: says what kept the device from resting, ends every process of the device and
// then this one.
[[noreturn]] void stopRun(const std::string &why, bool waiting) {
  std::string report = "device clock: " + why + " (busy " + std::to_string(table->busy) +
                       ", a round waits for " + std::to_string(table->unanswered) + " answers)\n";
  for (const ThreadSlot &slot : table->threads)
    if (slot.state != State::Free && (waiting ? slot.state == State::Waiting : isCounted(slot)))
      report += describeThread(slot);
  for (const ThreadSlot &slot : table->threads)
    if (!waiting && slot.state == State::Waiting && slot.asked && slot.asked == table->round)
      report += describeThread(slot).insert(2, "asked whether anything reached it, no answer: ");
  for (const Start &start : table->starts)
    if (start.id)
      report += "  " + std::string(start.what) + " (pid " + std::to_string(start.pid) +
                "): started and has not joined the clock\n";
  if (std::getenv("BM_DEVICE_CLOCK_DEBUG")) {
    for (const ThreadSlot &slot : table->threads)
      if (slot.state != State::Free)
        report += "  [" + std::to_string(int(slot.state)) + " stopped=" +
                  std::to_string(slot.process >= 0 ? table->processes[slot.process].stopped : -1) +
                  " proc=" + std::to_string(slot.process) + "] " + describeThread(slot);
    for (const ProcessSlot &process : table->processes)
      if (process.pid)
        report += "  process " + std::string(process.name) + " " + std::to_string(process.pid) +
                  " stopped=" + std::to_string(process.stopped) + "\n";
  }
  table->failed = 1;
  say(report);
  const int me = ::getpid();
  for (const ProcessSlot &process : table->processes)
    if (process.pid > 0 && process.pid != me)
      ::syscall(SYS_kill, process.pid, SIGKILL);
  ::_exit(70);
}

// A process that has gone: its threads and its part are taken out, after the kernel has shown
// its going to everyone (its sockets hung up, its pidfd readable), so that a round sees it.
void forgetProcess(int index) {
  ProcessSlot &process = table->processes[index];
  const bool stopped = process.stopped;
  process.stopped = 0;
  for (ThreadSlot &slot : table->threads)
    if (slot.process == index && slot.state != State::Free) {
      const bool counted = !stopped && (slot.state == State::Running || slot.state == State::Woken);
      slot.state = State::Free;
      if (counted)
        dropBusy();
    }
  for (Start &start : table->starts)
    if (start.id && start.pid == process.pid)
      endStart(start.id);
  process.pid = 0;
  // It may have gone while a round asked it: that round would wait for its answer for ever.
  if (table->busy == 0)
    startRound();
}

void *keep(void *) {
  outside = true;
  int pidfds[kProcesses];
  int watched[kProcesses];
  std::fill(std::begin(pidfds), std::end(pidfds), -1);
  std::fill(std::begin(watched), std::end(watched), 0);
  const int64_t patience = int64_t(watchdogSeconds()) * 1000000000;
  const int me = ::getpid();
  int64_t stalledSince = 0;
  for (;;) {
    pollfd fds[kProcesses];
    int indexes[kProcesses];
    int count = 0;
    if (!lockWithin(patience))
      stopRun("the clock's lock has been held for " + std::to_string(patience / 1000000000) +
                  " s of real time by process " + std::to_string(table->lockPid),
              false);
    for (int i = 0; i < kProcesses; ++i) {
      const int pid = table->processes[i].pid;
      if (watched[i] != pid) {
        if (pidfds[i] >= 0)
          ::close(pidfds[i]);
        pidfds[i] = pid > 0 && pid != me ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
        watched[i] = pid;
        if (pid > 0 && pid != me && pidfds[i] < 0)
          forgetProcess(i); // gone before it could be watched
      }
      if (pidfds[i] >= 0) {
        fds[count] = {pidfds[i], POLLIN, 0};
        indexes[count++] = i;
      }
    }
    for (int i = 0; i < kProcesses; ++i)
      if (table->processes[i].pid > 0 && table->processes[i].stopAsked) {
        table->processes[i].stopAsked = 0;
        if (send(table->processes[i].pid, SIGSTOP, -1) == 0) {
          awaitEffect(table->processes[i].pid, SIGSTOP);
          stopping(i);
        }
      }
    // A start whose process has gone without joining, or whose starter went before it could say
    // which process it started.
    for (Start &start : table->starts)
      if (start.id && (start.pid > 0 ? holderGone(start.pid) : holderGone(start.starter)))
        endStart(start.id);
    const int64_t now = wallNow();
    const bool atRest = table->busy == 0 && table->resting && table->epoch == table->restEpoch;
    if (table->mode == static_cast<int32_t>(Mode::Paced) && atRest) {
      const int64_t paced = now - table->wallBegan + table->paceOffset;
      const int64_t next = nextDeadline();
      if (next <= paced) {
        table->now.store(std::max(next, table->now.load()));
        ++table->jumps;
        wakeDue();
      } else if (paced > table->now.load()) {
        table->now.store(paced);
      }
    }
    if (atRest)
      table->lastRest = now;
    // At rest with nothing due: in a device that no person drives, nothing can ever wake it.
    const bool stalled =
        atRest && table->mode == static_cast<int32_t>(Mode::Device) && nextDeadline() == kNever;
    stalledSince = stalled ? (stalledSince ? stalledSince : now) : 0;
    if (!atRest && now - table->lastRest > patience)
      stopRun("the device has not come to rest in " + std::to_string(patience / 1000000000) +
                  " s of real time; these keep it from resting:",
              false);
    if (stalled && now - stalledSince > patience)
      stopRun("every thread of the device waits and nothing is due, for " +
                  std::to_string(patience / 1000000000) + " s of real time:",
              true);
    unlock();
    const timespec tick{0, 2000000};
    ::syscall(SYS_ppoll, fds, count, &tick, nullptr, kSigsetSize);
    lock();
    for (int k = 0; k < count; ++k)
      if (fds[k].revents & POLLIN) {
        const int i = indexes[k];
        if (table->processes[i].pid == watched[i]) {
          ::close(pidfds[i]);
          pidfds[i] = -1;
          forgetProcess(i);
          watched[i] = 0;
        }
      }
    unlock();
  }
  return nullptr;
}

} // namespace

// --- The driver's interface ----------------------------------------------------------------------

std::optional<Mode> parseMode(const std::string &word) {
  if (word == "wall")
    return Mode::Wall;
  if (word == "device")
    return Mode::Device;
  if (word == "paced")
    return Mode::Paced;
  return std::nullopt;
}

const char *modeName(Mode mode) {
  switch (mode) {
  case Mode::Wall:
    return "wall";
  case Mode::Device:
    return "device";
  case Mode::Paced:
    return "paced";
  }
  return "?";
}

Mode mode() { return table ? static_cast<Mode>(table->mode) : Mode::Wall; }

// Takes this process out of the clock it was started in: at its start, before it has threads.
void leave() {
  lock();
  const int pid = ::getpid();
  for (ThreadSlot &slot : table->threads)
    if (slot.state != State::Free && slot.pid == pid)
      setState(slot, State::Free);
  table->processes[selfProcess].pid = 0;
  if (table->busy == 0)
    startRound();
  unlock();
  ::munmap(table, sizeof(Table));
  table = nullptr;
  self = nullptr;
  selfProcess = -1;
  ::unsetenv(kTableVariable);
}

Mode start(Mode wanted) {
  if (table && wanted != mode())
    leave(); // asked for another clock than the one it was started in
  if (table || wanted == Mode::Wall)
    return mode();
  // A memory file of this process's own, which the processes it starts open through /proc while it
  // lives: nothing is left behind however it ends.
  const int fd = static_cast<int>(::syscall(SYS_memfd_create, "bm-device-clock", MFD_CLOEXEC));
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/fd/%d", ::getpid(), fd);
  if (fd < 0 || !mapTable(path, true)) {
    say(std::string("device clock: cannot make its table: ") + std::strerror(errno) + "\n");
    return Mode::Wall;
  }
  std::memset(static_cast<void *>(table), 0, sizeof(Table));
  table->mode = static_cast<int32_t>(wanted);
  table->realBase = machineClock(CLOCK_REALTIME);
  table->monotonicBase = machineClock(CLOCK_MONOTONIC);
  table->wallBegan = wallNow();
  table->lastRest = table->wallBegan;
  table->keeperPid = ::getpid();
  table->magic = kMagic;
  ::setenv(kTableVariable, path, 1);
  installPoke();
  joinProcess();
  // The keeper is no part of the device. It is started as any thread is, through whatever stands
  // in front of the C library (a sanitizer must know every thread), and the clock lets it by.
  pthread_attr_t detached;
  pthread_attr_init(&detached);
  pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
  pthread_t keeper;
  startingKeeper = true;
  pthread_create(&keeper, &detached, keep, nullptr);
  startingKeeper = false;
  pthread_attr_destroy(&detached);
  return wanted;
}

double deviceSeconds() {
  if (!table)
    return wallSeconds();
  return double(deviceNow()) / 1e9;
}

double wallSeconds() {
  static const int64_t first = wallNow();
  return double(wallNow() - (table ? table->wallBegan : first)) / 1e9;
}

int64_t wallNanoseconds() { return wallNow(); }

int signal(pid_t pid, int signal, int pidfd) { return sendSignal(pid, signal, pidfd); }

bool skipAhead(double seconds) {
  if (!table || mode() != Mode::Paced || seconds < 0)
    return false;
  lock();
  table->paceOffset += static_cast<int64_t>(seconds * 1e9);
  unlock();
  return true;
}

bool skipToNext() {
  if (!table || mode() != Mode::Paced)
    return false;
  lock();
  const int64_t next = nextDeadline();
  const int64_t paced = wallNow() - table->wallBegan + table->paceOffset;
  if (next != kNever && next > paced)
    table->paceOffset += next - paced;
  unlock();
  return true;
}

Statistics statistics() {
  Statistics stats;
  if (!table)
    return stats;
  lock();
  stats.jumps = table->jumps;
  stats.rounds = table->rounds;
  for (const ProcessSlot &process : table->processes)
    stats.processes += process.pid > 0;
  for (const ThreadSlot &slot : table->threads)
    stats.threads += slot.state != State::Free;
  unlock();
  return stats;
}

} // namespace bm::clock
