#include <WebCore/WebCoreThread.h>

#include "bm/web_thread.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace {
std::recursive_mutex &webThreadLock() {
  static auto *lock = new std::recursive_mutex();
  return *lock;
}
// The thread that holds the lock, and how many times it took it; written only by that thread
// while it holds the lock, read by any.
std::atomic<std::thread::id> owner;
int depth = 0;
} // namespace

extern "C" {

void WebThreadLock(void) {
  webThreadLock().lock();
  if (depth++ == 0)
    owner = std::this_thread::get_id();
}

void WebThreadUnlock(void) {
  // An unlock without a lock is the caller's fault; the platform's behaviour then is not known
  // (WebCore's lock is not documented): here it does nothing.
  if (owner.load() != std::this_thread::get_id())
    return;
  if (--depth == 0)
    owner = std::thread::id();
  webThreadLock().unlock();
}

} // extern "C"

namespace bm::platform {

bool webThreadLockHeldHere() { return owner.load() == std::this_thread::get_id(); }

} // namespace bm::platform
