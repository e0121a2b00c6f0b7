// The bootstrap namespace: the bootstrap port, registered services, the sandbox rule for
// look-ups and RocketBootstrap's unlocked names.
#pragma once

#include "port.h"

#include <map>
#include <memory>
#include <set>
#include <string>

namespace bm::deviced {

struct Task;
class Tasks;

class Bootstrap {
public:
  explicit Bootstrap(std::shared_ptr<Port> port);

  // The task's send right to the bootstrap port (task_get_special_port).
  uint32_t specialPort(Task &task);
  // bootstrap_register, bootstrap_look_up, sandbox_check's "mach-lookup" and RocketBootstrap's
  // unlock, each with the platform's results. lookUp gives the new name in `name`.
  int32_t registerService(Task &task, uint32_t bootstrapName, uint32_t serviceName,
                          const std::string &service);
  int32_t lookUp(Task &task, uint32_t bootstrapName, const std::string &service, uint32_t &name);
  int32_t sandboxCheck(Tasks &tasks, int pid, const std::string &service) const;
  int32_t unlock(const Task &task, const std::string &service);
  // A dead port's services go.
  void forget(const std::shared_ptr<Port> &port);

  const std::map<std::string, std::shared_ptr<Port>> &services() const { return services_; }

private:
  bool mayLookUp(const Task &task, const std::string &service) const;
  bool isBootstrapPort(Task &task, uint32_t name) const;

  std::shared_ptr<Port> port_;
  std::map<std::string, std::shared_ptr<Port>> services_;
  std::set<std::string> unlocked_;
};

} // namespace bm::deviced
