#include "support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bm/files.h"
#include "objc/bridge.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace bm::test {

TempDir::TempDir() : path_(platform::makeTempFolder("bmtest")) {}

TempDir::~TempDir() {
  // The error_code overload reports failure through its argument; an exception leaving a
  // destructor would end the program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool runUntil(const std::function<bool()> &done, double seconds) {
  using namespace bm::objc;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  id runLoop = send<id>(objc_getClass("NSRunLoop"), selector<"currentRunLoop">());
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    // A pool for each turn releases that turn's autoreleased objects, the date below among them,
    // instead of holding them until the wait ends.
    AutoreleasePool pool;
    send(runLoop, selector<"runUntilDate:">(),
         send<id>(objc_getClass("NSDate"), selector<"dateWithTimeIntervalSinceNow:">(), 0.02));
  }
  return true;
}

void writeFile(const std::filesystem::path &path, const std::string &contents) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out)
    throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int runPython(const std::string &program, const std::vector<std::string> &arguments) {
  std::vector<std::string> words{"python3", "-c", program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  // argv points into the strings of words, so words must be complete before this loop and stay
  // unchanged until the spawn.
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
  // mkstemp fills in the X's in place, so outputFile_ holds the real name afterwards. The child is
  // given that name, not this descriptor.
  const int fd = mkstemp(outputFile_.data());
  if (fd < 0)
    throw std::runtime_error("cannot create an output file");
  close(fd);
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  child_ = platform::ChildProcess(platform::spawnProcess(words, environment, "", outputFile_));
  if (!child_)
    throw std::runtime_error("cannot start " + program);
}

Process::Process(platform::ChildProcess child, std::string outputFile)
    : child_(std::move(child)), outputFile_(std::move(outputFile)) {}

std::string Process::output() const {
  std::ifstream in(outputFile_, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

bool waitForOutput(const Process &process, const std::string &text, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (process.output().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

Process::~Process() {
  child_.stop();
  std::remove(outputFile_.c_str());
}

StderrCapture::StderrCapture() {
  // Text buffered before the capture still belongs to the old destination, so it is flushed before
  // the descriptor changes.
  std::fflush(stderr);
  file_ = (std::filesystem::temp_directory_path() / "bmstderr-XXXXXX").string();
  int fd = mkstemp(file_.data());
  saved_ = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  close(fd);
}

void StderrCapture::stop() {
  // Both text() and the destructor come here; a second pass would restore from a closed descriptor
  // and overwrite text_ from a removed file.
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
