// The bootstrap namespace of the simulated device, with the platform's names and codes.
#pragma once

#include <mach/mach.h>

extern "C" {

#define BOOTSTRAP_SUCCESS 0
#define BOOTSTRAP_NOT_PRIVILEGED 1100
#define BOOTSTRAP_NAME_IN_USE 1101
#define BOOTSTRAP_UNKNOWN_SERVICE 1102
#define BOOTSTRAP_SERVICE_ACTIVE 1103

// Registers the receive (or send) right under name. A name held by a live registrant answers
// BOOTSTRAP_SERVICE_ACTIVE; the name of a registrant whose port died is free again.
kern_return_t bootstrap_register(mach_port_t bootstrapPort, const char *name, mach_port_t port);
// A send right to the port registered under name: BOOTSTRAP_UNKNOWN_SERVICE when there is none,
// BOOTSTRAP_NOT_PRIVILEGED when the caller's sandbox forbids the name.
kern_return_t bootstrap_look_up(mach_port_t bootstrapPort, const char *name, mach_port_t *port);

} // extern "C"
