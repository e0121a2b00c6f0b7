// The UIKit classes of the platform stand-ins, registered at process start.
#pragma once

namespace bm::platform {

void registerPasteboard();
void registerApplicationClasses();

} // namespace bm::platform
