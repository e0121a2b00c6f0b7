// How a process of the simulated device starts.
#pragma once

#include <stdexcept>
#include <string>

namespace bm::platform {

// Starts the calling process as the device starts one of its processes, first thing in main():
// Foundation on the main thread, the platform's Foundation behaviour, the device's root folder
// (from BM_DEVICE_ROOT) and kCFCoreFoundationVersionNumber from the device profile. Answers the
// main bundle's identifier, empty when the bundle has none. Throws std::runtime_error, saying
// why, when the device has no usable profile. The host then registers its classes, runs the
// injection loader and its own start-up.
std::string startDeviceProcess(int argc, char **argv, char **envp);

// Starts a test process: Foundation on the main thread, the platform's Foundation behaviour and
// its UIKit classes; the test sets the device root and the version itself.
void startTestProcess(int argc, char **argv, char **envp);

} // namespace bm::platform
