// RocketBootstrap on the simulated device: a privileged process unlocks a service name, which a
// sandboxed process may then look up.
#include <mach/mach.h>
#include <servers/bootstrap.h>

#include "deviced_client.h"

extern "C" {

__attribute__((visibility("default"))) kern_return_t rocketbootstrap_unlock(const char *name) {
  if (!name)
    return KERN_INVALID_ARGUMENT;
  return bm::platform::deviced_client::callWithName(bm::wire::Op::RocketUnlock, 0, 0, name).result;
}

__attribute__((visibility("default"))) kern_return_t
rocketbootstrap_look_up(mach_port_t bootstrapPort, const char *name, mach_port_t *port) {
  if (!name || !port)
    return KERN_INVALID_ARGUMENT;
  bm::platform::deviced_client::Answer answer = bm::platform::deviced_client::callWithName(
      bm::wire::Op::RocketLookUp, bootstrapPort, 0, name);
  if (answer.result == BOOTSTRAP_SUCCESS)
    *port = answer.value;
  return answer.result;
}

} // extern "C"
