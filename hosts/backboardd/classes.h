// backboardd's own classes: the processes it knows and the process assertions they hold.
//
//   BKProcess            + processWithPID:name:eventPortName:  a new record, known from then on
//                        + processForPid:                      the record of a pid, or nil
//                        - pid, - name, - eventPortName (the application's bundle identifier)
//                        - invalidate                          the process is gone
//   BKProcessAssertion   - initWithOwnerPID:identifier:
//                        - identifier, - ownerPID
//                        - isTimeLimited                       task assertions are
//                        - shouldReallyPreventIdleSleep        prevention asked for and not
//                                                              overridden
//                        - setPreventIdleSleep:, - setAllowIdleSleepOverrideEnabled:
// The setters and the end of an assertion are reported to the call observer (observer.h).
#pragma once

namespace bm::hosts::backboardd {

// Registers the classes; once per process.
void registerClasses();

} // namespace bm::hosts::backboardd
