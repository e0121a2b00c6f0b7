// The UIKit classes of the platform stand-ins, registered at process start.
#pragma once

#include "objc/bridge.h"
#include <mach/mach.h>

#include <string>

namespace bm::platform {

void registerPasteboard();
void registerApplicationClasses();

// The application's background tasks and process assertions share one numbering with the owner
// of the process assertions: the next number, and the port on which the owner answers.
objc::NSUInteger newTaskNumber();
mach_port_t applicationPort();

// The platform's process-assertion class (process_assertion.cpp), registered once the platform
// version is known, and what the application is told of its assertions on its main thread: the
// owner's answer ("NUMBER yes|no"), an assertion taken back as its time ran out (false when none
// is numbered so), an owner started anew (every live one is asserted there again), and bmsim's
// request to take one under an identifier, held until the application comes to the front.
void registerProcessAssertionClass();
void processAssertionAnswered(const std::string &text);
bool processAssertionTakenBack(objc::NSUInteger number);
void reassertProcessAssertions();
void takeRequestedAssertion(const std::string &identifier);
void endRequestedAssertions();

} // namespace bm::platform
