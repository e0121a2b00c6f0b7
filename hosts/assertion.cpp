/*
 * Tells task assertions from others by their identifier, an exact match or a prefix, and reports
 * an assertion's end when its data is destroyed.
 */
#include "assertion.h"

#include "observer.h"

using namespace bm::objc;

namespace bm::hosts {

AssertionData::~AssertionData() { observeCall(self, "dealloc"); }

bool isTaskAssertion(id identifier) {
  return send<BOOL>(identifier, selector<"isEqualToString:">(),
                    nsstring(kBackgroundTaskIdentifier)) ||
         send<BOOL>(identifier, selector<"hasPrefix:">(), nsstring("Called by "));
}

} // namespace bm::hosts
