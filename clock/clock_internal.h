// What the clock's two halves share: the table's rules (clock.cpp) and the calls that stand
// between a process and the C library (interpose.cpp).
#pragma once

#include "table.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace bm::clock {

extern Table *table;
extern int pokeSignal; // sent to a thread in a wait: a round asks it, or its wait is over
extern __thread ThreadSlot *self;
extern __thread volatile sig_atomic_t poked;
extern __thread bool outside; // the keeper's own thread: no part of the device
extern __thread bool startingKeeper;
extern int selfProcess;

bool participating();
bool holderGone(int pid); // gone, or gone but not yet reaped
int currentTid();
int64_t wallNow();

// The lock and what is done under it.
void lock();
void unlock();
void setState(ThreadSlot &slot, State state);
void addBusy();
void dropBusy();
void startRound();
void answered(uint64_t round);
void foundRest();
void wakeDue();
int64_t nextDeadline();
bool threadKnown(uint64_t handle); // under the lock

// This thread's slot, claimed at its first call if it has none (nullptr for the keeper).
ThreadSlot *ensureThread();
ThreadSlot *claimSlot(int pid, int tid);
void leaveThread();

// A process being started is busy from before its start until it joins or is seen gone.
uint64_t beginStart(const char *what);
void startedAs(uint64_t id, int pid);
void endStart(uint64_t id); // under the lock

// A wait: entered, poked, left. leaveWait answers how it was woken (Woke).
void enterWait(const char *call, int64_t deadline, bool fds, uint64_t on);
void enterWaitLocked(const char *call, int64_t deadline, bool fds, uint64_t on);
int leaveWait();
struct Poke {
  bool woken;     // the wait is over
  uint64_t asked; // the round that asks whether anything reached it, or 0
};
Poke takePoke();
void answer(uint64_t round);
// Ends the waits of this process's threads on `on`: the earliest, or all.
int wakeWaiters(uint64_t on, bool all);

// Sends a signal (through pidfd when given) as kill() does, and waits for what it does.
int sendSignal(int pid, int signal, int pidfd);
int stopSelf();

int64_t deviceNow();
bool isCalendar(clockid_t id);
bool isElapsed(clockid_t id);
int64_t toDevice(clockid_t id, const timespec &at);
timespec fromDevice(clockid_t id, int64_t device);

} // namespace bm::clock
