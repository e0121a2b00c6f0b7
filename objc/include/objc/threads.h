// Foundation on the process's threads.
#pragma once

namespace bm::objc {

// Makes the calling thread Foundation's main thread and gives Foundation the process's arguments.
// Call once, first thing in main().
void startMainThread(int argc, char **argv, char **envp);

// Registers a thread that Foundation did not start (a std::thread, a pool worker) for the life of
// the guard. Every such thread holds one before it sends a Foundation message.
class ThreadRegistration {
public:
  ThreadRegistration();
  ThreadRegistration(const ThreadRegistration &) = delete;
  ThreadRegistration &operator=(const ThreadRegistration &) = delete;
  ~ThreadRegistration();

private:
  bool registered_;
};

} // namespace bm::objc
