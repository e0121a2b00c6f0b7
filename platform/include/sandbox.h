// The sandbox check of the simulated device.
#pragma once

#include <sys/types.h>

extern "C" {

enum sandbox_filter_type {
  SANDBOX_FILTER_NONE = 0,
  SANDBOX_FILTER_PATH = 1,
  SANDBOX_FILTER_GLOBAL_NAME = 2,
  SANDBOX_FILTER_LOCAL_NAME = 3,
};

// The flag that asks for no violation report.
extern const int SANDBOX_CHECK_NO_REPORT;

// Whether process pid may perform operation; for "mach-lookup" with a name filter, whether it may
// look the name up. 0: allowed; 1: denied; -1: no such process or a malformed question.
int sandbox_check(pid_t pid, const char *operation, int type, ...);

} // extern "C"
