// The calls that stand between a process of the device and the C library: its clocks read device
// time, and its waits wait in device time, in waits the clock knows. Without a clock each goes
// straight to the C library's own.
//
// Every wait here is a ppoll (or its kin) with the clock's poke let through: the thread sleeps in
// the kernel until a descriptor is ready, an application's signal arrives, or the clock pokes it
// (its deadline has come, a condition was signalled, a round asks it whether anything has reached
// it). Inside, the clock calls the kernel directly, never through another library's wrapper.
#include "clock_internal.h"

#include "bm/clock.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace bm::clock;

namespace {

template <class F> F next(const char *name, const char *version = nullptr) {
  void *found = version ? dlvsym(RTLD_NEXT, name, version) : dlsym(RTLD_NEXT, name);
  return reinterpret_cast<F>(found);
}

#define REAL(name, ...) static auto real_##name = next<decltype(&::name)>(#name, ##__VA_ARGS__)

// The thread's slot when it takes part; nullptr when the call goes straight through.
ThreadSlot *taking() { return participating() ? ensureThread() : nullptr; }

int64_t toNanos(const timespec &t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

int64_t after(int64_t nanoseconds) {
  const int64_t now = deviceNow();
  return nanoseconds >= kNever - now ? kNever : now + nanoseconds;
}

sigset_t waitMask(const sigset_t *given) {
  sigset_t mask;
  if (given)
    mask = *given;
  else
    ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &mask, kSigsetSize);
  sigdelset(&mask, pokeSignal);
  return mask;
}

// Every wait wakes each second of real time to see that the clock's starter still lives: a
// process whose device has ended (its starter gone, and with it the keeper) ends too, as a phone's
// processes end with the phone, rather than wait for ever on a clock no one keeps.
const timespec kPatience{1, 0};

void endIfStarterGone() {
  if (table->keeperPid > 0 && holderGone(table->keeperPid))
    ::_exit(0);
}

long sysPpoll(pollfd *fds, nfds_t count, const timespec *timeout, const sigset_t *mask) {
  return ::syscall(SYS_ppoll, fds, count, timeout, mask, kSigsetSize);
}

// A wait on descriptors: `block` waits with no timeout and the given mask, `probe` looks without
// waiting. Answers as poll does: the count ready, 0 when the deadline came, -1 with errno.
template <class Block, class Probe>
int descriptorWait(const char *call, int64_t deadline, const sigset_t *given, Block block,
                   Probe probe) {
  const sigset_t mask = waitMask(given);
  enterWait(call, deadline, true, 0);
  for (;;) {
    const int ready = block(&mask);
    if (ready > 0 || (ready < 0 && errno != EINTR)) {
      const int error = errno;
      leaveWait();
      errno = error;
      return ready;
    }
    if (ready == 0) {
      endIfStarterGone();
      continue;
    }
    if (!poked) {
      leaveWait();
      errno = EINTR;
      return -1;
    }
    const Poke poke = takePoke();
    if (poke.woken) {
      const int seen = probe();
      leaveWait();
      return seen > 0 ? seen : 0;
    }
    if (poke.asked) {
      const int seen = probe();
      if (seen != 0) {
        const int error = errno;
        leaveWait();
        errno = error;
        return seen;
      }
      answer(poke.asked);
    }
  }
}

// A look that does not wait (a zero timeout) and finds nothing returns at once, as it does
// anywhere; but a thread that looks again at the same device instant is waiting for time to pass
// (GNUstep's run loop rounds its next timer's time down to a whole millisecond, and looks until
// it has come), and time passes only while it waits: the second such look waits a millisecond.
__thread int64_t lookedAt = -1;
__thread int looks = 0;

bool spinning(int found) {
  if (found != 0 || !participating() || outside)
    return false;
  const int64_t now = deviceNow();
  looks = lookedAt == now ? looks + 1 : 1;
  lookedAt = now;
  return looks >= 2;
}

constexpr int64_t kSpinWait = 1000000;

// The rest of a wait on nothing but the clock, entered already: answers how it was woken (Woke),
// or -1 when an application's signal ended it and `signals` lets it (a condition's wait goes on).
int untilWoken(bool signals) {
  const sigset_t mask = waitMask(nullptr);
  for (;;) {
    if (sysPpoll(nullptr, 0, &kPatience, &mask) == 0) {
      endIfStarterGone();
      continue;
    }
    if (!poked && signals) {
      leaveWait();
      return -1;
    }
    if (poked && takePoke().woken)
      return leaveWait();
  }
}

int plainWait(const char *call, int64_t deadline, uint64_t on) {
  enterWait(call, deadline, false, on);
  return untilWoken(true);
}

// Sleeps until a device deadline: 0, or -1 (EINTR) with the time left in `left`.
int sleepUntil(const char *call, int64_t deadline, timespec *left) {
  if (deadline <= deviceNow())
    return 0;
  if (plainWait(call, deadline, 0) >= 0)
    return 0;
  if (left) {
    const int64_t rest = std::max<int64_t>(0, deadline - deviceNow());
    *left = timespec{time_t(rest / 1000000000), long(rest % 1000000000)};
  }
  errno = EINTR;
  return -1;
}

// A call that would block on a descriptor that can wait (a socket, a pipe, a terminal).
bool blocksOn(int fd) {
  struct stat about;
  if (::fstat(fd, &about) != 0 ||
      !(S_ISSOCK(about.st_mode) || S_ISFIFO(about.st_mode) || S_ISCHR(about.st_mode)))
    return false;
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && !(flags & O_NONBLOCK);
}

// Waits until fd is readable, in a wait the clock knows: false when a signal ended it.
bool awaitReadable(const char *call, int fd) {
  pollfd one{fd, POLLIN, 0};
  const int ready = descriptorWait(
      call, kNever, nullptr,
      [&](const sigset_t *mask) { return int(sysPpoll(&one, 1, &kPatience, mask)); },
      [&] {
        const timespec zero{0, 0};
        return int(sysPpoll(&one, 1, &zero, nullptr));
      });
  return ready > 0;
}

// What a condition waits on: its clock, kept in the condition's first word (0, the zero of a
// static initializer, is the calendar clock).
clockid_t conditionClock(pthread_cond_t *condition) {
  int32_t stored;
  std::memcpy(&stored, condition, sizeof stored);
  return stored == 1 ? CLOCK_MONOTONIC : CLOCK_REALTIME;
}

int conditionWait(pthread_cond_t *condition, pthread_mutex_t *mutex, int64_t deadline) {
  REAL(pthread_mutex_unlock);
  REAL(pthread_mutex_lock);
  if (deadline <= deviceNow())
    return ETIMEDOUT;
  enterWait("pthread_cond_wait", deadline, false, reinterpret_cast<uint64_t>(condition));
  real_pthread_mutex_unlock(mutex);
  const int woke = untilWoken(false);
  real_pthread_mutex_lock(mutex);
  return woke == kByDeadline ? ETIMEDOUT : 0;
}

// A sanitizer starts its own threads (ThreadSanitizer's background thread) with every signal
// blocked, even the faults, which no thread of the device's code does: they sleep in the kernel
// and are no part of the device.
bool isSanitizersOwn(const pthread_attr_t *attributes) {
  if (attributes)
    return false;
  sigset_t mask;
  ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &mask, kSigsetSize);
  for (int signal : {SIGSEGV, SIGBUS, SIGINT, SIGTERM, SIGUSR1, SIGCHLD})
    if (!sigismember(&mask, signal))
      return false;
  return true;
}

struct Begun {
  void *(*routine)(void *);
  void *argument;
  ThreadSlot *slot;
};

// A thread leaves the clock when its routine returns (or it calls pthread_exit). Its thread-local
// objects' destructors run after that, unseen by the clock.
void *begin(void *given) {
  Begun begun = *static_cast<Begun *>(given);
  std::free(given);
  if (begun.slot) {
    lock();
    begun.slot->tid = currentTid();
    unlock();
    self = begun.slot;
  }
  void *result = begun.routine(begun.argument);
  leaveThread();
  return result;
}

bool isStartVariable(const char *entry) {
  for (const char *name : {kTableVariable, kStartVariable}) {
    const size_t length = std::strlen(name);
    if (std::strncmp(entry, name, length) == 0 && entry[length] == '=')
      return true;
  }
  return false;
}

template <class Spawn>
int spawnTakingPart(pid_t *pid, const char *path, char *const envp[], Spawn spawn) {
  if (!participating())
    return spawn(pid, envp);
  const uint64_t id = beginStart(path);
  std::vector<std::string> added{std::string(kTableVariable) + "=" + std::getenv(kTableVariable),
                                 std::string(kStartVariable) + "=" + std::to_string(id)};
  std::vector<char *> environment;
  for (char *const *entry = envp; entry && *entry; ++entry)
    if (!isStartVariable(*entry))
      environment.push_back(*entry);
  for (std::string &entry : added)
    environment.push_back(entry.data());
  environment.push_back(nullptr);
  pid_t started = 0;
  const int failed = spawn(&started, environment.data());
  if (failed) {
    lock();
    endStart(id);
    unlock();
    return failed;
  }
  if (pid)
    *pid = started;
  startedAs(id, started);
  return 0;
}

} // namespace

// A wait whose deadline is now: it ends at the next rest, which does not move time.
void bm::clock::settle() {
  if (!participating() || !ensureThread())
    return;
  enterWait("settle", deviceNow(), false, 0);
  untilWoken(false);
}

extern "C" {

// --- Clocks --------------------------------------------------------------------------------------

int clock_gettime(clockid_t id, struct timespec *at) {
  REAL(clock_gettime);
  if (participating() && (isCalendar(id) || isElapsed(id))) {
    *at = fromDevice(id, deviceNow());
    return 0;
  }
  return real_clock_gettime(id, at);
}

int gettimeofday(struct timeval *at, void *zone) {
  REAL(gettimeofday);
  if (!participating())
    return real_gettimeofday(at, zone);
    // Declared never null, but callers that want only the zone pass null all the same.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wpointer-bool-conversion"
  if (at) {
    const timespec now = fromDevice(CLOCK_REALTIME, deviceNow());
    *at = timeval{now.tv_sec, now.tv_nsec / 1000};
  }
#pragma clang diagnostic pop
  return 0;
}

time_t time(time_t *at) {
  REAL(time);
  if (!participating())
    return real_time(at);
  const time_t now = fromDevice(CLOCK_REALTIME, deviceNow()).tv_sec;
  if (at)
    *at = now;
  return now;
}

int timespec_get(struct timespec *at, int base) {
  REAL(timespec_get);
  if (!participating() || base != TIME_UTC)
    return real_timespec_get(at, base);
  *at = fromDevice(CLOCK_REALTIME, deviceNow());
  return base;
}

// --- Sleeps --------------------------------------------------------------------------------------

int nanosleep(const struct timespec *duration, struct timespec *left) {
  REAL(nanosleep);
  if (!taking() || !duration || duration->tv_nsec < 0 || duration->tv_nsec >= 1000000000)
    return real_nanosleep(duration, left);
  return sleepUntil("nanosleep", after(toNanos(*duration)), left);
}

int clock_nanosleep(clockid_t id, int flags, const struct timespec *at, struct timespec *left) {
  REAL(clock_nanosleep);
  if (!taking() || !(isCalendar(id) || isElapsed(id)))
    return real_clock_nanosleep(id, flags, at, left);
  const int64_t deadline = (flags & TIMER_ABSTIME) ? toDevice(id, *at) : after(toNanos(*at));
  return sleepUntil("clock_nanosleep", deadline, (flags & TIMER_ABSTIME) ? nullptr : left) == 0
             ? 0
             : EINTR;
}

int usleep(useconds_t microseconds) {
  REAL(usleep);
  if (!taking())
    return real_usleep(microseconds);
  return sleepUntil("usleep", after(int64_t(microseconds) * 1000), nullptr);
}

unsigned int sleep(unsigned int seconds) {
  REAL(sleep);
  if (!taking())
    return real_sleep(seconds);
  timespec left{};
  const int64_t deadline = after(int64_t(seconds) * 1000000000);
  if (sleepUntil("sleep", deadline, &left) == 0)
    return 0;
  return static_cast<unsigned>(left.tv_sec + (left.tv_nsec > 0));
}

// --- Waits on descriptors
// -------------------------------------------------------------------------

int poll(struct pollfd *fds, nfds_t count, int timeout) {
  REAL(poll);
  if (timeout == 0) {
    const int found = real_poll(fds, count, 0);
    if (!spinning(found) || !taking())
      return found;
  } else if (!taking()) {
    return real_poll(fds, count, timeout);
  }
  return descriptorWait(
      "poll",
      timeout == 0  ? after(kSpinWait)
      : timeout < 0 ? kNever
                    : after(int64_t(timeout) * 1000000),
      nullptr, [&](const sigset_t *mask) { return int(sysPpoll(fds, count, &kPatience, mask)); },
      [&] {
        const timespec zero{0, 0};
        return int(sysPpoll(fds, count, &zero, nullptr));
      });
}

int ppoll(struct pollfd *fds, nfds_t count, const struct timespec *timeout, const sigset_t *mask) {
  REAL(ppoll);
  const bool look = timeout && timeout->tv_sec == 0 && timeout->tv_nsec == 0;
  if (look) {
    const int found = real_ppoll(fds, count, timeout, mask);
    if (!spinning(found) || !taking())
      return found;
  } else if (!taking()) {
    return real_ppoll(fds, count, timeout, mask);
  }
  return descriptorWait(
      "ppoll",
      look      ? after(kSpinWait)
      : timeout ? after(toNanos(*timeout))
                : kNever,
      mask, [&](const sigset_t *during) { return int(sysPpoll(fds, count, &kPatience, during)); },
      [&] {
        const timespec zero{0, 0};
        return int(sysPpoll(fds, count, &zero, nullptr));
      });
}

int pselect(int count, fd_set *reading, fd_set *writing, fd_set *failing,
            const struct timespec *timeout, const sigset_t *mask) {
  REAL(pselect);
  if ((timeout && timeout->tv_sec == 0 && timeout->tv_nsec == 0) || !taking())
    return real_pselect(count, reading, writing, failing, timeout, mask);
  fd_set sets[3];
  fd_set *given[3] = {reading, writing, failing};
  for (int i = 0; i < 3; ++i)
    if (given[i])
      sets[i] = *given[i];
  auto restore = [&] {
    for (int i = 0; i < 3; ++i)
      if (given[i])
        *given[i] = sets[i];
  };
  return descriptorWait(
      "pselect", timeout ? after(toNanos(*timeout)) : kNever, mask,
      [&](const sigset_t *during) {
        restore();
        struct {
          const sigset_t *mask;
          size_t size;
        } with{during, kSigsetSize};
        timespec patience = kPatience;
        return int(::syscall(SYS_pselect6, count, reading, writing, failing, &patience, &with));
      },
      [&] {
        restore();
        timespec zero{0, 0};
        return int(::syscall(SYS_pselect6, count, reading, writing, failing, &zero, nullptr));
      });
}

int select(int count, fd_set *reading, fd_set *writing, fd_set *failing, struct timeval *timeout) {
  REAL(select);
  if ((timeout && timeout->tv_sec == 0 && timeout->tv_usec == 0) || !taking())
    return real_select(count, reading, writing, failing, timeout);
  if (!timeout)
    return pselect(count, reading, writing, failing, nullptr, nullptr);
  const timespec wait{timeout->tv_sec, timeout->tv_usec * 1000};
  return pselect(count, reading, writing, failing, &wait, nullptr);
}

int epoll_pwait(int epoll, struct epoll_event *events, int most, int timeout,
                const sigset_t *mask) {
  REAL(epoll_pwait);
  if (timeout == 0) {
    const int found = real_epoll_pwait(epoll, events, most, 0, mask);
    if (!spinning(found) || !taking())
      return found;
  } else if (!taking()) {
    return real_epoll_pwait(epoll, events, most, timeout, mask);
  }
  return descriptorWait(
      "epoll_wait",
      timeout == 0  ? after(kSpinWait)
      : timeout < 0 ? kNever
                    : after(int64_t(timeout) * 1000000),
      mask,
      [&](const sigset_t *during) {
        return int(::syscall(SYS_epoll_pwait, epoll, events, most, 1000, during, kSigsetSize));
      },
      [&] {
        return int(::syscall(SYS_epoll_pwait, epoll, events, most, 0, nullptr, kSigsetSize));
      });
}

int epoll_wait(int epoll, struct epoll_event *events, int most, int timeout) {
  REAL(epoll_wait);
  if (!taking())
    return real_epoll_wait(epoll, events, most, timeout);
  return epoll_pwait(epoll, events, most, timeout, nullptr);
}

// Blocking reads and accepts wait in the clock's wait first, then read what is there.
ssize_t read(int fd, void *bytes, size_t size) {
  REAL(read);
  if (taking() && size && blocksOn(fd) && !awaitReadable("read", fd)) {
    errno = EINTR;
    return -1;
  }
  return real_read(fd, bytes, size);
}

ssize_t recv(int fd, void *bytes, size_t size, int flags) {
  REAL(recv);
  if (taking() && !(flags & MSG_DONTWAIT) && blocksOn(fd) && !awaitReadable("recv", fd)) {
    errno = EINTR;
    return -1;
  }
  return real_recv(fd, bytes, size, flags);
}

ssize_t recvfrom(int fd, void *bytes, size_t size, int flags, struct sockaddr *from,
                 socklen_t *length) {
  REAL(recvfrom);
  if (taking() && !(flags & MSG_DONTWAIT) && blocksOn(fd) && !awaitReadable("recvfrom", fd)) {
    errno = EINTR;
    return -1;
  }
  return real_recvfrom(fd, bytes, size, flags, from, length);
}

ssize_t recvmsg(int fd, struct msghdr *message, int flags) {
  REAL(recvmsg);
  if (taking() && !(flags & MSG_DONTWAIT) && blocksOn(fd) && !awaitReadable("recvmsg", fd)) {
    errno = EINTR;
    return -1;
  }
  return real_recvmsg(fd, message, flags);
}

int accept(int fd, struct sockaddr *address, socklen_t *length) {
  REAL(accept);
  if (taking() && blocksOn(fd) && !awaitReadable("accept", fd)) {
    errno = EINTR;
    return -1;
  }
  return real_accept(fd, address, length);
}

int accept4(int fd, struct sockaddr *address, socklen_t *length, int flags) {
  REAL(accept4);
  if (taking() && blocksOn(fd) && !awaitReadable("accept", fd)) {
    errno = EINTR;
    return -1;
  }
  return real_accept4(fd, address, length, flags);
}

// A child's exit, waited for through its pidfd.
pid_t waitpid(pid_t pid, int *status, int options) {
  REAL(waitpid);
  if (pid <= 0 || (options & WNOHANG) || !taking())
    return real_waitpid(pid, status, options);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0)
    return real_waitpid(pid, status, options);
  for (;;) {
    const pid_t ended = real_waitpid(pid, status, options | WNOHANG);
    if (ended != 0) {
      const int error = errno;
      ::close(pidfd);
      errno = error;
      return ended;
    }
    if (!awaitReadable("waitpid", pidfd)) {
      ::close(pidfd);
      errno = EINTR;
      return -1;
    }
  }
}

// --- Conditions and semaphores -------------------------------------------------------------------

int pthread_cond_init(pthread_cond_t *condition, const pthread_condattr_t *attributes) {
  REAL(pthread_cond_init, "GLIBC_2.3.2");
  if (!participating())
    return real_pthread_cond_init(condition, attributes);
  std::memset(condition, 0, sizeof *condition);
  clockid_t id = CLOCK_REALTIME;
  if (attributes)
    pthread_condattr_getclock(attributes, &id);
  const int32_t stored = id == CLOCK_MONOTONIC ? 1 : 0;
  std::memcpy(condition, &stored, sizeof stored);
  return 0;
}

int pthread_cond_destroy(pthread_cond_t *condition) {
  REAL(pthread_cond_destroy, "GLIBC_2.3.2");
  return participating() ? 0 : real_pthread_cond_destroy(condition);
}

int pthread_cond_wait(pthread_cond_t *condition, pthread_mutex_t *mutex) {
  REAL(pthread_cond_wait, "GLIBC_2.3.2");
  if (!taking())
    return real_pthread_cond_wait(condition, mutex);
  return conditionWait(condition, mutex, kNever);
}

int pthread_cond_timedwait(pthread_cond_t *condition, pthread_mutex_t *mutex,
                           const struct timespec *at) {
  REAL(pthread_cond_timedwait, "GLIBC_2.3.2");
  if (!taking())
    return real_pthread_cond_timedwait(condition, mutex, at);
  if (at->tv_nsec < 0 || at->tv_nsec >= 1000000000)
    return EINVAL;
  return conditionWait(condition, mutex, toDevice(conditionClock(condition), *at));
}

int pthread_cond_clockwait(pthread_cond_t *condition, pthread_mutex_t *mutex, clockid_t id,
                           const struct timespec *at) {
  REAL(pthread_cond_clockwait);
  if (!taking())
    return real_pthread_cond_clockwait(condition, mutex, id, at);
  if (at->tv_nsec < 0 || at->tv_nsec >= 1000000000 || !(isCalendar(id) || isElapsed(id)))
    return EINVAL;
  return conditionWait(condition, mutex, toDevice(id, *at));
}

int pthread_cond_signal(pthread_cond_t *condition) {
  REAL(pthread_cond_signal, "GLIBC_2.3.2");
  if (!participating())
    return real_pthread_cond_signal(condition);
  wakeWaiters(reinterpret_cast<uint64_t>(condition), false);
  return 0;
}

int pthread_cond_broadcast(pthread_cond_t *condition) {
  REAL(pthread_cond_broadcast, "GLIBC_2.3.2");
  if (!participating())
    return real_pthread_cond_broadcast(condition);
  wakeWaiters(reinterpret_cast<uint64_t>(condition), true);
  return 0;
}

static int semaphoreWait(sem_t *semaphore, int64_t deadline) {
  REAL(sem_trywait);
  for (;;) {
    // Looked at under the lock: a post after this look finds this thread waiting.
    lock();
    if (real_sem_trywait(semaphore) == 0) {
      unlock();
      return 0;
    }
    if (deadline <= deviceNow()) {
      unlock();
      errno = ETIMEDOUT;
      return -1;
    }
    enterWaitLocked("sem_wait", deadline, false, reinterpret_cast<uint64_t>(semaphore));
    unlock();
    if (untilWoken(true) < 0) {
      errno = EINTR;
      return -1;
    }
  }
}

int sem_wait(sem_t *semaphore) {
  REAL(sem_wait);
  if (!taking())
    return real_sem_wait(semaphore);
  return semaphoreWait(semaphore, kNever);
}

int sem_timedwait(sem_t *semaphore, const struct timespec *at) {
  REAL(sem_timedwait);
  if (!taking())
    return real_sem_timedwait(semaphore, at);
  return semaphoreWait(semaphore, toDevice(CLOCK_REALTIME, *at));
}

int sem_clockwait(sem_t *semaphore, clockid_t id, const struct timespec *at) {
  REAL(sem_clockwait);
  if (!taking())
    return real_sem_clockwait(semaphore, id, at);
  return semaphoreWait(semaphore, toDevice(id, *at));
}

int sem_post(sem_t *semaphore) {
  REAL(sem_post);
  const int posted = real_sem_post(semaphore);
  if (posted == 0 && participating())
    wakeWaiters(reinterpret_cast<uint64_t>(semaphore), true);
  return posted;
}

// --- Threads -------------------------------------------------------------------------------------

int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*routine)(void *),
                   void *argument) {
  REAL(pthread_create);
  if (startingKeeper || !taking() || isSanitizersOwn(attributes))
    return real_pthread_create(thread, attributes, routine, argument);
  auto *begun = static_cast<Begun *>(std::malloc(sizeof(Begun)));
  if (!begun)
    return EAGAIN;
  // The new thread is busy from before it exists.
  lock();
  ThreadSlot *slot = claimSlot(::getpid(), 0);
  unlock();
  if (!slot) {
    std::free(begun);
    return EAGAIN;
  }
  *begun = {routine, argument, slot};
  const int failed = real_pthread_create(thread, attributes, begin, begun);
  lock();
  if (failed) {
    std::free(begun);
    setState(*slot, State::Free);
  } else {
    slot->handle = static_cast<uint64_t>(*thread); // known at once to whoever joins it
  }
  unlock();
  return failed;
}

void pthread_exit(void *result) {
  REAL(pthread_exit);
  leaveThread();
  real_pthread_exit(result);
  __builtin_unreachable();
}

int pthread_join(pthread_t thread, void **result) {
  REAL(pthread_join);
  if (!taking())
    return real_pthread_join(thread, result);
  // Waiting only on a thread the clock knows: its exit ends this wait.
  lock();
  const bool known = threadKnown(static_cast<uint64_t>(thread));
  unlock();
  if (!known)
    return real_pthread_join(thread, result);
  enterWait("pthread_join", kNever, false, static_cast<uint64_t>(thread));
  const int joined = real_pthread_join(thread, result);
  leaveWait();
  return joined;
}

// --- Processes and signals -----------------------------------------------------------------------

int kill(pid_t pid, int signal) {
  REAL(kill);
  if (!participating() || pid <= 0)
    return real_kill(pid, signal);
  const int sent = sendSignal(pid, signal, -1);
  if (sent < 0)
    errno = ESRCH == errno ? ESRCH : errno;
  return sent < 0 ? -1 : 0;
}

int raise(int signal) {
  REAL(raise);
  if (participating() && (signal == SIGSTOP || signal == SIGTSTP))
    return sendSignal(::getpid(), signal, -1);
  return real_raise(signal);
}

int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                const posix_spawnattr_t *attributes, char *const argv[], char *const envp[]) {
  REAL(posix_spawn);
  return spawnTakingPart(pid, path, envp, [&](pid_t *started, char *const *environment) {
    return real_posix_spawn(started, path, actions, attributes, argv, environment);
  });
}

int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,
                 const posix_spawnattr_t *attributes, char *const argv[], char *const envp[]) {
  REAL(posix_spawnp);
  return spawnTakingPart(pid, file, envp, [&](pid_t *started, char *const *environment) {
    return real_posix_spawnp(started, file, actions, attributes, argv, environment);
  });
}

// The poke stays blocked whatever mask a thread sets.
int pthread_sigmask(int how, const sigset_t *set, sigset_t *old) {
  REAL(pthread_sigmask);
  if (!participating() || !set || how == SIG_BLOCK)
    return real_pthread_sigmask(how, set, old);
  sigset_t kept = *set;
  if (how == SIG_SETMASK)
    sigaddset(&kept, pokeSignal);
  else
    sigdelset(&kept, pokeSignal);
  return real_pthread_sigmask(how, &kept, old);
}

int sigprocmask(int how, const sigset_t *set, sigset_t *old) {
  const int failed = pthread_sigmask(how, set, old);
  if (failed) {
    errno = failed;
    return -1;
  }
  return 0;
}

} // extern "C"
