// backboardd: keeps the applications' process assertions and decides idle sleep.
#include "assertion_owner.h"
#include "backboardd/classes.h"
#include "host.h"
#include "objc/bridge.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

using namespace bm::objc;

int main(int argc, char **argv, char **envp) {
  // Ends with the process that started it; one that ended before this line is already gone.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1)
    return 0;
  bm::hosts::startHost(argc, argv, envp, bm::hosts::backboardd::registerClasses);
  AutoreleasePool pool;
  bm::hosts::startAssertionOwner(bm::hosts::AssertionClass::Backboardd);
  id runLoop = send<id>(objc_getClass("NSRunLoop"), selector<"currentRunLoop">());
  for (;;) {
    AutoreleasePool iteration;
    send(runLoop, selector<"runUntilDate:">(),
         send<id>(objc_getClass("NSDate"), selector<"distantFuture">()));
  }
}
