// Objects as the tests look at them: needs the runtime only, so that the bridge's own tests can
// use it too.
#pragma once

#include "objc/send.h"

namespace bm::test {

// The object's reference count, as retainCount answers it.
inline objc::NSUInteger retainCount(id object) {
  return objc::send<objc::NSUInteger>(object, objc::selector<"retainCount">());
}

} // namespace bm::test
