#include "bm/process.h"

#include "bm/device_folder.h"
#include "bm/foundation.h"
#include "bm/preferences.h"
#include "objc/bridge.h"
#include "uikit.h"

#include <CoreFoundation/CoreFoundation.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace bm::objc;

namespace bm::platform {

void startTestProcess(int argc, char **argv, char **envp) {
  startMainThread(argc, argv, envp);
  installFoundationBehaviour();
  registerPasteboard();
  registerApplicationClasses();
  registerPreferencesClasses();
}

std::string startDeviceProcess(int argc, char **argv, char **envp) {
  startTestProcess(argc, argv, envp);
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
                   const std::string &output) {
  std::vector<std::string> environment = variables;
  for (char **entry = environ; *entry; ++entry)
    if (!*replacedPrefix || std::strncmp(*entry, replacedPrefix, std::strlen(replacedPrefix)) != 0)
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
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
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
  }
  return *this;
}

bool ChildProcess::ended(std::string *how) {
  if (pid_ > 0) {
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
  ::kill(pid_, SIGKILL);
  int raw = 0;
  while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR)
    ;
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
  pid_ = 0;
}

} // namespace bm::platform
