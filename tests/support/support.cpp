#include "support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace bm::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "bmtest-XXXXXX").string();
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("cannot create a temporary folder");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::filesystem::path &path, const std::string &contents) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out)
    throw std::runtime_error("cannot write " + path.string());
}

int runPython(const std::string &program, const std::vector<std::string> &arguments) {
  std::vector<std::string> words{"python3", "-c", program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv;
  for (std::string &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ) != 0)
    return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    ;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Process::Process(const std::string &program, const std::vector<std::string> &arguments,
                 const std::vector<std::string> &environment) {
  outputFile_ = (std::filesystem::temp_directory_path() / "bmprocess-XXXXXX").string();
  int fd = mkstemp(outputFile_.data());
  if (fd < 0)
    throw std::runtime_error("cannot create an output file");

  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv;
  for (std::string &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> env(environment);
  for (char **entry = environ; *entry; ++entry)
    env.emplace_back(*entry);
  std::vector<char *> envp;
  for (std::string &entry : env)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
  pid_t pid;
  int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fd);
  if (failed)
    throw std::runtime_error("cannot start " + program);
  pid_ = pid;
}

int Process::wait(double timeoutSeconds) {
  if (pid_ < 0)
    return -1;
  int status = 0;
  for (double waited = 0;; waited += 0.005) {
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_)
      break;
    if (waited >= timeoutSeconds) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    usleep(5000);
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Process::output() const {
  std::ifstream in(outputFile_, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

Process::~Process() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::remove(outputFile_.c_str());
}

StderrCapture::StderrCapture() {
  std::fflush(stderr);
  file_ = (std::filesystem::temp_directory_path() / "bmstderr-XXXXXX").string();
  int fd = mkstemp(file_.data());
  saved_ = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  close(fd);
}

void StderrCapture::stop() {
  if (stopped_)
    return;
  stopped_ = true;
  std::fflush(stderr);
  dup2(saved_, STDERR_FILENO);
  close(saved_);
  std::ifstream in(file_, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  text_ = contents.str();
  std::remove(file_.c_str());
}

std::string StderrCapture::text() {
  stop();
  return text_;
}

StderrCapture::~StderrCapture() { stop(); }

} // namespace bm::test
