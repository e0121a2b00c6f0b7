// The library's code runs inside its hosts: called back from their run loops, dispatch queues and
// method calls. An exception raised in it (Foundation raises on a value it did not expect) must
// not end the host, so every entry point from the host runs through catchingExceptions: the
// exception is logged once and stops there, and the entry point answers zero or nil. A hook's
// replacement answers the host's own behaviour instead (Hook<...>, hook.h).
//
// An exception raised by the host's own behaviour, reached through a hook's previous
// implementation (Hook<...>::previous), is the host's: it goes on through the replacement to the
// host's caller, exactly as it would without the library.
#pragma once

#include <objc/runtime.h>

#include <type_traits>
#include <utility>

namespace bm::tweak {

// Set while an exception raised by the host's own behaviour unwinds through the library. In the
// library's static thread storage (initial-exec), not the storage made for a thread at its first
// use: a queue's worker thread may first touch it while it stops an exception, and the leak
// checker of the sanitized builds cannot read the storage made so for such a thread.
inline thread_local bool hostExceptionUnwinding __attribute__((tls_model("initial-exec"))) = false;

// Logs "Brightmantle: <where> ended with an exception".
void logCaughtException(const char *where);

template <class F> auto catchingExceptions(const char *where, F &&body) -> decltype(body()) {
  using R = decltype(body());
  try {
    return body();
  } catch (...) {
    if (std::exchange(hostExceptionUnwinding, false))
      throw;
    logCaughtException(where);
    if constexpr (!std::is_void_v<R>)
      return R{};
  }
}

// Runs the host's behaviour; an exception from it is marked as the host's on its way out.
template <class F> auto callingHost(F &&body) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    hostExceptionUnwinding = true;
    throw;
  }
}

template <auto Implementation> struct Guarded;

// A method implementation that runs Implementation inside catchingExceptions, named by its
// selector.
template <class R, class... A, R (*Implementation)(id, SEL, A...)> struct Guarded<Implementation> {
  static R call(id self, SEL sel, A... args) {
    return catchingExceptions(sel_getName(sel),
                              [&]() -> R { return Implementation(self, sel, args...); });
  }
  static IMP imp() { return reinterpret_cast<IMP>(call); }
};

} // namespace bm::tweak
