/*
 * Maps service names to ports and decides which tasks may look them up. Registering and looking up
 * first check that the caller's name really stands for the bootstrap port. lookUp and sandboxCheck
 * share the rule in mayLookUp, so they agree on permission, and unlock widens that rule for all
 * sandboxed tasks. Services with dead ports go in three ways: replaced by a new registration,
 * erased by a look-up, or removed by forget.
 */
#include "bootstrap.h"

#include "space.h"
#include "tasks.h"

#include <servers/bootstrap_defs.h>

namespace bm::deviced {
namespace {

// Searching backwards from position 0 can match only at the start, so this is a prefix test.
bool onAllowList(const std::string &name) { return name.rfind("com.apple.", 0) == 0; }

} // namespace

Bootstrap::Bootstrap(std::shared_ptr<Port> port) : port_(std::move(port)) {
  port_->bootstrap = true;
}

uint32_t Bootstrap::specialPort(Task &task) {
  task.bootstrapName = task.insertSendRight(port_);
  return task.bootstrapName;
}

// Names are per task, so the ports behind them are compared, not the numbers.
bool Bootstrap::isBootstrapPort(Task &task, uint32_t name) const {
  const Right *right = task.find(name);
  return right && right->port == port_;
}

int32_t Bootstrap::registerService(Task &task, uint32_t bootstrapName, uint32_t serviceName,
                                   const std::string &service) {
  if (!isBootstrapPort(task, bootstrapName))
    return MACH_SEND_INVALID_DEST;
  const Right *right = task.find(serviceName);
  // The caller must hold a receive right or at least one send reference to a live port.
  if (!right || right->port->dead() || (!right->receive && !right->sendRefs))
    return KERN_INVALID_RIGHT;
  auto existing = services_.find(service);
  // A live owner keeps its name; a dead one is overwritten below.
  if (existing != services_.end() && !existing->second->dead())
    return BOOTSTRAP_SERVICE_ACTIVE;
  services_[service] = right->port;
  return BOOTSTRAP_SUCCESS;
}

bool Bootstrap::mayLookUp(const Task &task, const std::string &service) const {
  return !task.sandboxed || onAllowList(service) || unlocked_.contains(service);
}

int32_t Bootstrap::lookUp(Task &task, uint32_t bootstrapName, const std::string &service,
                          uint32_t &name) {
  if (!isBootstrapPort(task, bootstrapName))
    return MACH_SEND_INVALID_DEST;
  // Checked before the table is searched, so a refused task cannot tell whether the service
  // exists.
  if (!mayLookUp(task, service))
    return BOOTSTRAP_NOT_PRIVILEGED;
  auto found = services_.find(service);
  if (found == services_.end())
    return BOOTSTRAP_UNKNOWN_SERVICE;
  if (found->second->dead()) {
    services_.erase(found);
    return BOOTSTRAP_UNKNOWN_SERVICE;
  }
  name = task.insertSendRight(found->second);
  return BOOTSTRAP_SUCCESS;
}

// sandbox_check's answer: 0 allowed, 1 denied, -1 for a pid the device does not know.
int32_t Bootstrap::sandboxCheck(Tasks &tasks, int pid, const std::string &service) const {
  const Task *task = tasks.find(pid);
  if (!task)
    return -1;
  // Permission only: a service that nobody has registered can still be answered with 0.
  return mayLookUp(*task, service) ? 0 : 1;
}

int32_t Bootstrap::unlock(const Task &task, const std::string &service) {
  if (task.sandboxed)
    return BOOTSTRAP_NOT_PRIVILEGED;
  unlocked_.insert(service);
  return BOOTSTRAP_SUCCESS;
}

void Bootstrap::forget(const std::shared_ptr<Port> &port) {
  // One port may be registered under several names, so the whole table is searched.
  std::erase_if(services_, [&](const auto &entry) { return entry.second == port; });
}

} // namespace bm::deviced
