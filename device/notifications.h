// Darwin notifications: each observing port gets one message per name until it takes it, so
// several posts before delivery reach the observer once.
#pragma once

#include "port.h"

#include <map>
#include <memory>
#include <string>

namespace bm::deviced {

class Routing;

class Notifications {
public:
  explicit Notifications(Routing &routing) : routing_(routing) {}

  void observe(const std::shared_ptr<Port> &port, const std::string &name);
  void post(const std::string &name);
  // A dead port's entries go; a name that is never posted again would otherwise keep the entry,
  // and the port's memory with it, for the life of the device.
  void forget(const std::shared_ptr<Port> &port);

private:
  Routing &routing_;
  std::multimap<std::string, std::weak_ptr<Port>> observers_;
};

} // namespace bm::deviced
