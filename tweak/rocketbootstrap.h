// RocketBootstrap, when the device has it installed: the library that lets sandboxed processes
// look up the services that the system unlocked for them.
#pragma once

// The library's function of that name, loaded at the first call (by whichever thread makes it);
// null when the library is not installed or lacks it.
void *rocketBootstrapFunction(const char *name);
