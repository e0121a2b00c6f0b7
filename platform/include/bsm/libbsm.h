// Reading an audit token, as the platform's libbsm does: the fields of the token that a message's
// audit trailer carries.
#pragma once

#include <mach/message.h>
#include <sys/types.h>

extern "C" {

pid_t audit_token_to_pid(audit_token_t token);
uid_t audit_token_to_euid(audit_token_t token);

} // extern "C"
