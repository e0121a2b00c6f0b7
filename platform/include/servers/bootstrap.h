// The bootstrap namespace of the simulated device, with the platform's names and codes.
#pragma once

#include <mach/mach.h>
#include <servers/bootstrap_defs.h>

extern "C" {

// Registers the receive (or send) right under name. A name held by a live registrant answers
// BOOTSTRAP_SERVICE_ACTIVE; the name of a registrant whose port died is free again.
kern_return_t bootstrap_register(mach_port_t bootstrapPort, const char *name, mach_port_t port);
// A send right to the port registered under name: BOOTSTRAP_UNKNOWN_SERVICE when there is none,
// BOOTSTRAP_NOT_PRIVILEGED when the caller's sandbox forbids the name.
kern_return_t bootstrap_look_up(mach_port_t bootstrapPort, const char *name, mach_port_t *port);

} // extern "C"
