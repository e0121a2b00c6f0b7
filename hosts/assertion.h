// What backboardd's and SpringBoard's process assertions have in common: an application's claim
// to keep running (and the device awake) for some work, named by its identifier.
#pragma once

#include "objc/bridge.h"

#include <sys/types.h>

namespace bm::hosts {

// The identifier under which an application's background task is asserted.
inline constexpr const char *kBackgroundTaskIdentifier = "UIKitBackgroundCompletionTask";

struct AssertionData {
  id self = nullptr;
  objc::Ref<> identifier;
  pid_t ownerPID = 0;
  bool preventIdleSleep = false;
  bool allowIdleSleepOverrideEnabled = false;
  // Reports the object's end to the call observer: the host's own dealloc is over.
  ~AssertionData();
};

// Task assertions (a background task, or work an app asked for "Called by" itself) are limited
// in time and keep the device awake while they last; others (audio, location) are neither.
bool isTaskAssertion(id identifier);

} // namespace bm::hosts
