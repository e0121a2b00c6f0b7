#include "bm/process.h"

#include "bm/clock.h"
#include "bm/device_folder.h"
#include "bm/foundation.h"
#include "bm/preferences.h"
#include "objc/bridge.h"
#include "uikit.h"

#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace bm::objc;

#if BM_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace bm::platform {

namespace {

// How long a process sent SIGTERM has to leave (its leak check included) before SIGKILL.
constexpr std::chrono::seconds kTerminateGrace{10};

// A process's state ('R', 'S', 'T', 'Z', …) and parent as /proc/PID/stat gives them; state 0
// when it is gone.
// Ends pid: where the build looks for leaks SIGTERM first, unless it is stopped, and SIGKILL
// when ended() has not answered true within the grace; elsewhere SIGKILL at once.
void endProcess(pid_t pid, const std::function<bool()> &ended) {
  if (kLeakChecked) {
    const char state = processInfo(pid).state;
    if (state != 'T' && state != 't' && ::kill(pid, SIGTERM) == 0) {
      const auto deadline = std::chrono::steady_clock::now() + kTerminateGrace;
      while (std::chrono::steady_clock::now() < deadline) {
        if (ended())
          return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  ::kill(pid, SIGKILL);
}

#if BM_LEAK_CHECKED
// Set once this process has begun to end by its leak check: from then on it starts nothing.
std::atomic<bool> ending{false};

// This process's children that have not ended (zombies left out), from /proc.
std::vector<pid_t> children() {
  std::vector<pid_t> found;
  for (const ProcessInfo &process : listProcesses())
    if (process.parent == ::getpid() && process.state != 'Z')
      found.push_back(process.pid);
  return found;
}

int terminatePipe[2] = {-1, -1};

void onTerminate(int) {
  const char byte = 0;
  [[maybe_unused]] const ssize_t written = ::write(terminatePipe[1], &byte, 1);
}
#endif

} // namespace

ProcessInfo processInfo(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line))
    return {};
  // "PID (NAME) STATE PARENT ...": the name may hold anything, parentheses among it.
  const size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open)
    return {};
  ProcessInfo info;
  info.pid = pid;
  info.name = line.substr(open + 1, close - open - 1);
  std::istringstream fields(line.substr(close + 1));
  fields >> info.state >> info.parent;
  return info;
}

std::vector<ProcessInfo> listProcesses() {
  std::vector<ProcessInfo> found;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    if (ProcessInfo info = processInfo(std::stoi(name)); info.pid)
      found.push_back(std::move(info));
  }
  return found;
}

std::filesystem::path executableOf(pid_t pid) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
}

bool environmentHas(pid_t pid, const std::string &variable) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string entry;
  while (std::getline(file, entry, '\0'))
    if (entry == variable)
      return true;
  return false;
}

void endByLeakCheckOnTerminate() {
#if BM_LEAK_CHECKED
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(terminatePipe, O_CLOEXEC) != 0)
      return;
    std::thread([] {
      char byte;
      while (::read(terminatePipe[0], &byte, 1) < 0 && errno == EINTR)
        ;
      // The children first, each given its own leak check; their exits are reaped by whoever
      // watches them here, so an ended one is a zombie or gone. A child that another thread was
      // starting as the ending began (SpringBoard relaunching an application that had just left)
      // is ended in the next round; nothing is started after that.
      ending = true;
      for (int round = 0; round < 3; ++round) {
        const std::vector<pid_t> alive = children();
        if (alive.empty())
          break;
        std::vector<std::thread> enders;
        for (pid_t child : alive)
          enders.emplace_back([child] {
            endProcess(child, [child] {
              const char state = processInfo(child).state;
              return state == 0 || state == 'Z';
            });
          });
        for (std::thread &ender : enders)
          ender.join();
      }
      __lsan_do_leak_check();
      ::_exit(0);
    }).detach();
    struct sigaction action {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
  });
#endif
}

void startPlatformProcess(int argc, char **argv, char **envp) {
  startMainThread(argc, argv, envp);
  installFoundationBehaviour();
  registerPasteboard();
  registerApplicationClasses();
  registerPreferencesClasses();
}

std::string startDeviceProcess(int argc, char **argv, char **envp) {
  endByLeakCheckOnTerminate();
  startPlatformProcess(argc, argv, envp);
  const char *root = std::getenv(kDeviceRootVariable);
  if (!root || !*root)
    throw std::runtime_error(std::string(kDeviceRootVariable) + " names no device root folder");
  setDeviceRoot(root);
  std::optional<DeviceProfile> profile = readDeviceProfile();
  if (!profile)
    throw std::runtime_error("no device profile with a CoreFoundationVersionNumber at " +
                             devicePath(kDeviceProfilePath));
  kCFCoreFoundationVersionNumber = profile->coreFoundationVersion;

  AutoreleasePool pool;
  id bundle = send<id>(objc_getClass("NSBundle"), selector<"mainBundle">());
  return utf8(send<id>(bundle, selector<"bundleIdentifier">()));
}

pid_t spawnProcess(const std::vector<std::string> &arguments,
                   const std::vector<std::string> &variables, const char *replacedPrefix,
                   const std::string &output, bool ownGroup) {
  std::vector<std::string> environment = variables;
  // A variable given replaces the inherited one of its name: a program that reads its environment
  // into a dictionary would otherwise take whichever of the two came last.
  const auto given = [&](const char *entry) {
    const char *equals = std::strchr(entry, '=');
    const size_t length = equals ? size_t(equals - entry) + 1 : std::strlen(entry);
    return std::any_of(variables.begin(), variables.end(), [&](const std::string &variable) {
      return variable.compare(0, length, entry, length) == 0;
    });
  };
  for (char **entry = environ; *entry; ++entry)
    if ((!*replacedPrefix ||
         std::strncmp(*entry, replacedPrefix, std::strlen(replacedPrefix)) != 0) &&
        !given(*entry))
      environment.push_back(*entry);
  std::vector<std::string> words = arguments;
  std::vector<char *> argv, envp;
  for (std::string &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  for (std::string &entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  if (argv.size() < 2)
    return 0;
#if BM_LEAK_CHECKED
  if (ending)
    return 0;
#endif
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (ownGroup) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return failed ? 0 : pid;
}

ChildProcess::ChildProcess(ChildProcess &&other) noexcept
    : pid_(other.pid_), status_(other.status_) {
  other.pid_ = 0;
}

ChildProcess &ChildProcess::operator=(ChildProcess &&other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = 0;
    owner_.detach(); // the moving thread claims it at its next touch
    owner_.check("a child process");
  }
  return *this;
}

bool ChildProcess::ended(std::string *how) {
  if (pid_ > 0) {
    owner_.check("a child process");
    bm::clock::settle(); // an exit at this instant is seen
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) != pid_)
      return false;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
    pid_ = 0;
  }
  if (how)
    *how = status_ >= 0 ? "status " + std::to_string(status_)
                        : "signal " + std::to_string(-status_) + ", " + strsignal(-status_);
  return true;
}

int ChildProcess::wait(double seconds, const std::function<bool()> &giveUp) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!ended()) {
    if ((giveUp && giveUp()) || std::chrono::steady_clock::now() > deadline) {
      stop();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_ < 0 ? -1 : status_;
}

void ChildProcess::stop() {
  if (pid_ <= 0)
    return;
  owner_.check("a child process");
  int raw = 0;
  bool reaped = false;
  endProcess(pid_, [&] { return reaped = waitpid(pid_, &raw, WNOHANG) == pid_; });
  while (!reaped && waitpid(pid_, &raw, 0) < 0 && errno == EINTR)
    ;
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
  pid_ = 0;
}

} // namespace bm::platform
