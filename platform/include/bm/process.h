// How a process of the simulated device starts.
#pragma once

#include "objc/threads.h"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bm::platform {

// Starts the calling process as the device starts one of its processes, first thing in main():
// Foundation on the main thread, the platform's Foundation behaviour, the device's root folder
// (from BM_DEVICE_ROOT) and kCFCoreFoundationVersionNumber from the device profile. Answers the
// main bundle's identifier, empty when the bundle has none. Throws std::runtime_error, saying
// why, when the device has no usable profile. The host then registers its classes, runs the
// injection loader and its own start-up.
std::string startDeviceProcess(int argc, char **argv, char **envp);

// Whether this build looks for leaks (AddressSanitizer's LeakSanitizer). Its device processes
// then end by SIGTERM and a leak check instead of SIGKILL, which gives LeakSanitizer no turn.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BM_LEAK_CHECKED 1
#endif
#endif
#ifndef BM_LEAK_CHECKED
#define BM_LEAK_CHECKED 0
#endif
inline constexpr bool kLeakChecked = BM_LEAK_CHECKED;

// Where the build looks for leaks, SIGTERM ends this process through LeakSanitizer: a thread of
// its own waits for the signal, has the process start nothing more, ends this process's children
// as ChildProcess::stop ends a process, runs the leak check (a leak ends the process with the
// sanitizer's report and status) and leaves with status 0, without the exit handlers and
// destructors that other threads may still be using. Elsewhere SIGTERM keeps its default.
// startDeviceProcess calls it.
void endByLeakCheckOnTerminate();

// Starts a process that uses the platform from outside a device (a test, bmsim): Foundation on the
// main thread, the platform's Foundation behaviour and its UIKit classes; the process sets the
// device root and the version itself.
void startPlatformProcess(int argc, char **argv, char **envp);

// Starts arguments[0] with the arguments and this process's environment, less every variable
// that starts with replacedPrefix (none when it is empty) or that variables names, plus variables
// ("NAME=VALUE", first);
// its standard output and error go to the file output when one is named (made or emptied). Answers
// the new process's id, or 0 when it cannot be started (also once this process has begun to end
// by its leak check, endByLeakCheckOnTerminate). With ownGroup it leads a process group of its
// own, which whatever it starts joins (and stays in when its parent goes): killpg ends them all.
pid_t spawnProcess(const std::vector<std::string> &arguments,
                   const std::vector<std::string> &variables, const char *replacedPrefix,
                   const std::string &output = {}, bool ownGroup = false);

// A process of this machine, as /proc tells it at the moment it is read.
struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = 0;   // R, S, D, T, t, Z, ...
  std::string name; // the kernel's name for it: its executable's, cut at 15 bytes
};
// Every process /proc lists; one that ends while the list is read is left out.
std::vector<ProcessInfo> listProcesses();
// The process's own record; a zero pid when it has ended.
ProcessInfo processInfo(pid_t pid);
// The process's executable; empty when it has ended or may not be read.
std::filesystem::path executableOf(pid_t pid);
// Whether the process's environment holds the variable ("NAME=VALUE", exactly).
bool environmentHas(pid_t pid, const std::string &variable);

// A process this one started, owned: it is killed and reaped when the owner ends (or stop is
// called), unless it was reaped before. Used by the thread that made it only (or, once moved,
// the thread that moved it), checked: reaping is not safe to race.
class ChildProcess {
public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid > 0 ? pid : 0) {}
  // The moved-to process belongs to the thread that moves it.
  ChildProcess(ChildProcess &&other) noexcept;
  ChildProcess &operator=(ChildProcess &&other) noexcept;
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;
  ~ChildProcess() { stop(); }

  // The running process's id; 0 once it has been reaped.
  pid_t pid() const { return pid_; }
  explicit operator bool() const { return pid_ > 0; }
  // Whether it has ended (reaped then, without waiting); how, in words, in *how.
  bool ended(std::string *how = nullptr);
  // How it ended: its exit status, or minus the signal that ended it.
  int status() const { return status_; }
  // Waits up to seconds for it to end and answers its exit status; -1 when it ended by a signal,
  // or did not end in time or before giveUp answered true (it is stopped then).
  int wait(double seconds, const std::function<bool()> &giveUp = {});
  // Ends and reaps it; nothing when it has ended. Where the build looks for leaks, a running
  // process is sent SIGTERM and given a while to leave (a stopped one could not act on it);
  // otherwise, and after that while, SIGKILL.
  void stop();

private:
  pid_t pid_ = 0;
  int status_ = 0;
  objc::ThreadChecker owner_;
};

} // namespace bm::platform
