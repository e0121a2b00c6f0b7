// Helpers shared by the test programs.
#pragma once

#include "bm/process.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace bm::test {

// A fresh folder, removed with everything in it when the guard ends.
class TempDir {
public:
  TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  ~TempDir();
  const std::filesystem::path &path() const { return path_; }
  std::string operator/(const std::string &relative) const { return (path_ / relative).string(); }

private:
  std::filesystem::path path_;
};

// Runs the calling thread's run loop, a fiftieth of a second at a time, until done() holds or
// seconds have passed; answers done().
bool runUntil(const std::function<bool()> &done, double seconds = 5);
// Runs the calling thread's run loop for seconds, whatever comes: for a test that waits to see
// that something does not happen, or lets a timer run out.
inline void runFor(double seconds) {
  runUntil([] { return false; }, seconds);
}

// Writes a file, creating its folders.
void writeFile(const std::filesystem::path &path, const std::string &contents);
// A file's bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path &path);

// Runs a Python 3 program with arguments and answers its exit status. The child execs at once, so
// this is safe in a process whose other threads use Foundation.
int runPython(const std::string &program, const std::vector<std::string> &arguments = {});

// A child process whose standard output and error are collected. The child is killed and reaped
// when the guard ends, also when a test fails before it finished.
class Process {
public:
  // Starts program with arguments; environment entries "NAME=value" are added to this process's.
  Process(const std::string &program, const std::vector<std::string> &arguments,
          const std::vector<std::string> &environment = {});
  // Takes a child already started with its output going to outputFile (removed at the end).
  Process(platform::ChildProcess child, std::string outputFile);
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;
  ~Process();

  // Waits up to timeoutSeconds for the child to exit and answers its exit status; -1 when it
  // did not exit in time (it is then killed) or ended by a signal.
  int wait(double timeoutSeconds = 10) { return child_.wait(timeoutSeconds); }
  // What the child wrote to standard output and standard error so far.
  std::string output() const;
  int pid() const { return child_.pid(); }

private:
  platform::ChildProcess child_;
  std::string outputFile_;
};

// Waits until the process's output holds text; false after the timeout.
bool waitForOutput(const Process &process, const std::string &text, double seconds = 10);

// Collects what the process writes to standard error (NSLog among it) while the guard lives.
class StderrCapture {
public:
  StderrCapture();
  StderrCapture(const StderrCapture &) = delete;
  StderrCapture &operator=(const StderrCapture &) = delete;
  ~StderrCapture();
  // Ends the capture (if still running) and answers everything written.
  std::string text();

private:
  void stop();
  int saved_;
  std::string file_;
  std::string text_;
  bool stopped_ = false;
};

} // namespace bm::test
