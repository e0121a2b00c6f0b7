#include "objc/threads.h"

#include "objc/ref.h"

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

} // namespace bm::objc
