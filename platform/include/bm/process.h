// How a process of the simulated device starts.
#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <vector>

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

// Starts arguments[0] with the arguments and this process's environment, less every variable
// that starts with replacedPrefix, plus variables ("NAME=VALUE", first). Answers the new
// process's id, or 0 when it cannot be started.
pid_t spawnProcess(const std::vector<std::string> &arguments,
                   const std::vector<std::string> &variables, const char *replacedPrefix);

} // namespace bm::platform
