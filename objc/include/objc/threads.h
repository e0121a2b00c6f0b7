// Foundation on the process's threads.
#pragma once

#include <atomic>
#include <thread>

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

// State that one thread alone touches says so where it is declared, and each touch checks it: a
// touch from another thread stops the process there, naming what was touched. The checks run in
// builds without NDEBUG (the sanitized ones among them) and cost nothing in the others.

// Says what was touched off which thread, and stops the process.
[[noreturn]] void touchedOffItsThread(const char *what, const char *thread);

// The owner is the thread that made the checker, or, after detach(), the next thread that checks.
class ThreadChecker {
public:
  ThreadChecker() : owner_(std::this_thread::get_id()) {}
  ThreadChecker(const ThreadChecker &) = delete;
  ThreadChecker &operator=(const ThreadChecker &) = delete;

  void check([[maybe_unused]] const char *what) const {
#ifndef NDEBUG
    if (!onOwner())
      touchedOffItsThread(what, "its thread");
#endif
  }
  // Whether the calling thread is the owner; with none yet, it becomes the owner.
  bool onOwner() const;
  // For state made on one thread and handed whole to another before its first touch there.
  void detach() { owner_.store(std::thread::id()); }

private:
  mutable std::atomic<std::thread::id> owner_;
};

// The owner is Foundation's main thread.
bool onMainThread();
inline void checkMainThread([[maybe_unused]] const char *what) {
#ifndef NDEBUG
  if (!onMainThread())
    touchedOffItsThread(what, "the main thread");
#endif
}

} // namespace bm::objc
