#include "objc/threads.h"

#include "objc/ref.h"

#include <cstdio>
#include <cstdlib>

extern "C" BOOL GSRegisterCurrentThread(void);
extern "C" void GSUnregisterCurrentThread(void);

namespace bm::objc {

void startMainThread(int argc, char **argv, char **envp) {
  // The first thread that asks for its NSThread becomes Foundation's main thread.
  send<id>(objc_getClass("NSThread"), selector<"currentThread">());
  send(objc_getClass("NSProcessInfo"), selector<"initializeWithArguments:count:environment:">(),
       argv, argc, envp);
}

// GSRegisterCurrentThread answers NO for a thread Foundation already knows, which then must not
// be unregistered here.
ThreadRegistration::ThreadRegistration() : registered_(GSRegisterCurrentThread()) {}

ThreadRegistration::~ThreadRegistration() {
  if (registered_)
    GSUnregisterCurrentThread();
}

bool ThreadChecker::onOwner() const {
  const std::thread::id self = std::this_thread::get_id();
  std::thread::id owner;
  return owner_.compare_exchange_strong(owner, self) || owner == self;
}

bool onMainThread() { return send<BOOL>(objc_getClass("NSThread"), selector<"isMainThread">()); }

void touchedOffItsThread(const char *what, const char *thread) {
  std::fprintf(stderr, "%s touched off %s\n", what, thread);
  std::abort();
}

} // namespace bm::objc
