// What the stand-ins of WebKit's callers ask of the web thread lock (WebThreadLock): whether the
// calling thread holds it now.
#pragma once

namespace bm::platform {

bool webThreadLockHeldHere();

} // namespace bm::platform
