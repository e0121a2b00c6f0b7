// A banner request as it arrives from another process: a keyed archive of a dictionary, checked
// before any object is made of it.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <objc/runtime.h>

extern "C" {

// The banner request of a message's payload, decoded safely: a dictionary of strings and URLs,
// or nil for anything else.
id unarchiveBannerRequest(CFDataRef data);

} // extern "C"
