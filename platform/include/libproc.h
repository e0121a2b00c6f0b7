// Process information by pid, with the platform's names: what the kernel knows of a process,
// never what the process says of itself.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#define PROC_PIDPATHINFO_SIZE 1024
#define PROC_PIDPATHINFO_MAXSIZE (4 * PROC_PIDPATHINFO_SIZE)

extern "C" {

// Writes the path of the process's executable, as the device sees it, NUL-terminated into buffer
// (of buffersize bytes, at most PROC_PIDPATHINFO_MAXSIZE); answers the path's length, or 0 with
// errno set (ESRCH: no such process of the device; EINVAL: no buffer; ENOMEM: too small a buffer).
int proc_pidpath(int pid, void *buffer, uint32_t buffersize);

} // extern "C"
