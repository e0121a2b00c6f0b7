// The owner of the applications' process assertions: backboardd, or SpringBoard before iOS 6.
// It serves the applications' background tasks (kAssertionService): each task is an assertion
// "UIKitBackgroundCompletionTask" of the host's class; one that the host finds time-limited runs
// out when the profile's background time has passed: the application's expiration handler runs,
// and then the application is suspended once it has ended the task, or killed when it has not.
// An application may also take an assertion under an identifier of its own (the platform's
// process-assertion class); one of those that runs out is taken back, and the application told.
// Only a process itself may take, end or check in its assertions: the sender of each message is
// the pid it names.
// While the device is locked it sleeps as soon as no assertion keeps it awake, pausing every
// application process until it is unlocked.
#pragma once

namespace bm::hosts {

enum class AssertionClass {
  Backboardd,  // BKProcessAssertion, asked shouldReallyPreventIdleSleep; BKProcess records
  SpringBoard, // SBProcessAssertion, whose applied prevention (preventsIdleSleep) decides
};

// Serves the assertions from the main run loop, for the life of the process, and tells the
// applications that it has started.
void startAssertionOwner(AssertionClass kind);

} // namespace bm::hosts
