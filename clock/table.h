// The clock's shared table: one memory file mapped by every process of the device.
//
// Everything in it is guarded by its lock (a futex word, taken by a thread of any process) but
// `now`, which any thread may read at any time and only a jump moves on.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace bm::clock {

constexpr uint32_t kMagic = 0x626d636c; // "bmcl"
constexpr int kProcesses = 128;
constexpr int kThreads = 1024;
constexpr int kStarts = 64;
constexpr int64_t kNever = INT64_MAX;
// The kernel's signal set, as its calls take its size (a long: a vararg of syscall()).
constexpr long kSigsetSize = 8;

// Names the table to a process the clock starts; and the start it is (see Start).
constexpr const char *kTableVariable = "BM_DEVICE_CLOCK";
constexpr const char *kStartVariable = "BM_DEVICE_CLOCK_START";
// Real seconds the device may go without rest before the watchdog stops the run.
constexpr const char *kWatchdogVariable = "BM_DEVICE_CLOCK_WATCHDOG";

enum class State : int32_t {
  Free,    // no thread
  Running, // may run: counted busy
  Waiting, // in a wait the clock knows
  Woken,   // its wait is over (a deadline, a signal) but it has not yet left it: counted busy
};

// Why a wait ended, as the waiter learns it.
enum Woke : int32_t { kNotWoken = 0, kByDeadline = 1, kBySignal = 2 };

struct ThreadSlot {
  State state;
  int32_t pid, tid;
  int32_t process;    // index in processes
  uint64_t handle;    // its pthread_t
  int64_t deadline;   // device nanoseconds, kNever for none
  uint64_t order;     // when it began to wait: a signal wakes the earliest waiter
  uint64_t waitsOn;   // the condition, semaphore or thread it waits for; 0 for none
  int32_t watchesFds; // waits on descriptors too: asked in each round
  int32_t woke;       // Woke
  uint64_t asked;     // the round it has been asked in and not answered yet
  int64_t since;      // wall nanoseconds of the last change
  char call[32];      // the wait it is in, or the last it left
};

struct ProcessSlot {
  int32_t pid;       // 0 for a free slot
  int32_t stopped;   // by SIGSTOP: its threads are neither busy nor due
  int32_t stopAsked; // it asks the keeper to stop it
  char name[32];
};

// A process being started: busy until it joins (or is seen gone).
struct Start {
  uint64_t id;     // 0 for a free slot
  int32_t pid;     // once the start has given one
  int32_t starter; // the process that starts it
  int64_t since;
  char what[48];
};

struct Table {
  uint32_t magic;
  int32_t mode; // Mode
  std::atomic<int32_t> lockWord;
  int32_t lockPid;
  std::atomic<int64_t> now;        // device nanoseconds since the clock began
  int64_t realBase, monotonicBase; // the machine's clocks when it began
  int64_t wallBegan;
  int32_t busy;   // running and woken threads, and starts
  uint64_t epoch; // moves on whenever busy grows
  uint64_t order;
  uint64_t round; // the round that asks every thread waiting on descriptors
  int32_t unanswered;
  uint64_t roundEpoch;
  int32_t resting; // the last round found rest (a paced clock waits for the wall clock then)
  uint64_t restEpoch;
  int64_t lastRest;   // wall nanoseconds
  int64_t paceOffset; // paced: device minus wall, skips added
  uint64_t jumps, rounds;
  uint64_t nextStart;
  int32_t keeperPid;
  int32_t failed;
  ProcessSlot processes[kProcesses];
  Start starts[kStarts];
  ThreadSlot threads[kThreads];
};

} // namespace bm::clock
