// bmsim's own children: runs of bmsim itself, each with a device of its own, several at a time
// (bmsim run with several files, bmsim matrix). Every child is stopped in every case: on Ctrl-C
// or SIGTERM each running one is asked to end as Ctrl-C asks it (it stops its device) and killed
// when it has not ended within a grace time, and no more start.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bm::sim {

struct ChildRun {
  std::vector<std::string> arguments; // bmsim's, after the program
  std::string output;                 // a file for what it writes; empty: this process's own
};

struct ChildProgress {
  std::function<void(size_t run)> started;
  std::function<void(size_t run, int status, double seconds)> ended; // status as runChildren's
};

// Runs each of runs, at most atOnce at a time, in order. Answers each one's exit status; -1 for
// one that could not start, ended by a signal, was stopped, or never started because of an
// interruption.
std::vector<int> runChildren(const std::vector<ChildRun> &runs, size_t atOnce,
                             const ChildProgress &progress = {});

// How many children to run at once: the cores this process may use.
size_t coresToUse();

// In a child run: should its parent bmsim end without asking it to (killed), it is asked as
// Ctrl-C asks it, so that its device ends too. Nothing in a bmsim that is no such child.
void endWithParentBmsim();

} // namespace bm::sim
