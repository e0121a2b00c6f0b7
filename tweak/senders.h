// Who sent a message to one of the library's services, as the kernel says it: the audit token of
// the message's trailer, never a claim in the payload. Each id has the senders it acts for: the
// lock news (ids 1 and 2) come from SpringBoard alone, a banner request (id 0) from a browser
// naming itself.
#pragma once

#include <mach/mach.h>
#include <objc/runtime.h>

#include <sys/types.h>

// The pid of a received message's sender, from the audit trailer the run loop asked for behind
// the message of size bytes; 0 (the kernel's own) when the message came without one.
pid_t messageSenderPid(const mach_msg_header_t *message, size_t size);

// Whether the process is SpringBoard: its executable, as the kernel knows it, is SpringBoard's.
bool isSpringBoardProcess(pid_t pid);

// Whether a banner request may be shown for its sender: the sender is a browser the library runs
// in, as SpringBoard knows the application under its pid, and the request's "bundleIdentifier"
// is that browser's own. False when this process knows no application under the pid.
bool isBrowsersOwnRequest(pid_t sender, id request);

// Whether any banner request from the pid could be shown, before its payload is read.
bool isBrowserProcess(pid_t sender);
