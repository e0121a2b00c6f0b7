// Lets a test or the simulator watch calls into host objects: each observed host method reports
// itself here, after it has done its work.
#pragma once

#include <objc/runtime.h>

namespace bm::hosts {

// object: the receiver; call: the selector's name; argument: the call's argument, 0 without one.
using CallObserver = void (*)(id object, const char *call, long argument);

// At most one observer per process; nullptr stops observing.
void setCallObserver(CallObserver observer);
void observeCall(id object, const char *call, long argument = 0);

} // namespace bm::hosts
