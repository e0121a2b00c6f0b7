/*
 * Gives WebThreadLock and WebThreadUnlock one recursive lock, which its holder may take again and
 * must release as often.
 */
#include <WebCore/WebCoreThread.h>

#include <mutex>

namespace {
std::recursive_mutex &webThreadLock() {
  static auto *lock = new std::recursive_mutex();
  return *lock;
}
} // namespace

extern "C" {

void WebThreadLock(void) { webThreadLock().lock(); }
void WebThreadUnlock(void) { webThreadLock().unlock(); }

} // extern "C"
