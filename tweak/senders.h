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

// The bundle identifier of the browser the library runs in (Safari or Chrome) that SpringBoard
// knows as the application under the pid; nil for any other process, and in a process that knows
// no applications. Asked before a banner request's payload is read.
id browserOfSender(pid_t sender);

// Whether a banner request names the browser that sent it: its "bundleIdentifier" is a string
// equal to browser.
bool isRequestOf(id request, id browser);
