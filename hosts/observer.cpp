/*
 * Holds the process's one observer in an atomic. Each report loads it once, so clearing it
 * meanwhile never causes a call through null.
 */
#include "observer.h"

#include <atomic>

namespace bm::hosts {

namespace {
std::atomic<CallObserver> callObserver{nullptr};
} // namespace

void setCallObserver(CallObserver observer) { callObserver.store(observer); }

void observeCall(id object, const char *call, long argument) {
  if (CallObserver observer = callObserver.load())
    observer(object, call, argument);
}

} // namespace bm::hosts
