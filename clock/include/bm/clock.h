// The device's clock, as whoever drives a device sees it.
//
// Every process of a simulated device links libbmclock, which stands between the process and the
// C library's clocks and waits. A process that takes part in a device clock reads device time
// from every clock that means elapsed or calendar time, and every wait with a deadline waits in
// device time. Device time stands still while any thread of any taking part can run; when every
// one of them waits (in a wait the clock knows, with nothing on its way to it), it jumps to the
// earliest deadline. docs/device-clock.md says how rest is known.
//
// The process that starts a clock (bmsim, a test that boots a device) takes part from then on,
// and so does every process it starts; a process started by one that takes part joins before
// its own code runs. Without a clock every call goes straight to the C library.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace bm::clock {

enum class Mode {
  Wall,   // no device clock: the machine's own time everywhere
  Device, // time stands still while anything runs and jumps to the next deadline when all wait
  Paced,  // as Device, but a jump waits until the wall clock has caught up (a person watches)
};

// "wall", "device" or "paced"; nothing for any other word.
std::optional<Mode> parseMode(const std::string &word);
const char *modeName(Mode mode);

// Starts a clock in this process in the given mode, unless it already takes part in one (it was
// started by a process that does: then it keeps that one). Call it before this process starts
// threads of its own. Wall starts nothing. Answers the mode this process runs in.
Mode start(Mode mode);

// The mode this process runs in: Wall when it takes part in no clock.
Mode mode();

// Device time since the clock started, and the wall time that passed meanwhile, in seconds. With
// no clock both are the wall time since this process first asked.
double deviceSeconds();
double wallSeconds();

// Waits, without letting time move, until everything else of the device has done what it does at
// this instant (every other thread waits). Whoever looks at the device (its timeline, a service,
// a child's exit) looks after that, so that what it sees does not hang on which thread ran first.
// Returns at once without a clock.
void settle();

// The machine's own monotonic clock, in nanoseconds, whatever the device's clock says.
int64_t wallNanoseconds();

// Sends a signal as kill() does (through pidfd when one is given, so that a pid taken again is
// never hit), and answers once what it does has been done: a process stopped is stopped, one
// killed is gone. kill() itself comes here too. A stopped process's threads count as neither
// running nor due until it is continued.
int signal(pid_t pid, int signal, int pidfd = -1);

// While a paced clock rests: skip ahead by seconds, or to the next thing due. False when this
// process runs no paced clock.
bool skipAhead(double seconds);
bool skipToNext();

struct Statistics {
  uint64_t jumps = 0;  // times the clock jumped to a deadline
  uint64_t rounds = 0; // times every thread was asked whether anything had reached it
  int processes = 0;   // processes taking part now
  int threads = 0;     // their threads
};
Statistics statistics();

} // namespace bm::clock
