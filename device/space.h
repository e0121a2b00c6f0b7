// A task and its name space of rights: names are per task; a send and a receive right to one
// port share one name, each send-once right has a name of its own.
#pragma once

#include "connections.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bm::deviced {

struct Port;

// One name in a task's name space.
struct Right {
  std::shared_ptr<Port> port;
  bool receive = false;
  uint32_t sendRefs = 0;
  uint32_t sendOnceRefs = 0;
};

struct Task {
  int pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string identifier; // the bundle identifier of its app, empty for a tool
  std::string process;    // the executable's name
  std::string executable; // its path as the device sees it; empty for a tool outside the device
  bool sandboxed = false;
  // The fixture app Hostile playing a compromised app: the identifier of the app whose code it
  // stands for, whose audit token its messages carry. Empty for every other task.
  std::string compromisedAs;
  std::map<uint32_t, Right> names;
  std::map<const Port *, uint32_t> nameOf; // send and receive rights share one name per port
  uint32_t nextName = 0x1003;
  uint32_t bootstrapName = 0;
  std::vector<ConnectionId> connections; // its task connection, threads and watchers

  // The right held under name, or nullptr.
  Right *find(uint32_t name);
  // A new name for a port's receive right, which the task did not hold before.
  uint32_t insertReceiveRight(const std::shared_ptr<Port> &port);
  // One more send reference: under the port's existing name, or a new one.
  uint32_t insertSendRight(const std::shared_ptr<Port> &port);
  // A send-once right, always under a new name.
  uint32_t insertSendOnceRight(const std::shared_ptr<Port> &port);
  void dropName(uint32_t name);
  // Drops the name once it holds no right any more.
  void dropIfUnused(uint32_t name);
  // Ends the name space: every name goes; answers the ports it received on, now to be killed.
  std::vector<std::shared_ptr<Port>> clear();

private:
  uint32_t newName();
};

// The port requests on a name space, with the platform's results. mach_port_mod_refs that drops
// a receive right hands the port back in `ended`, for its death to be carried out.
int32_t insertRight(Task &task, Right &right, uint32_t type);
int32_t deallocate(Task &task, uint32_t name, Right &right);
int32_t modRefs(Task &task, uint32_t name, Right &right, uint32_t which, int32_t delta,
                std::shared_ptr<Port> &ended);
// mach_port_get_refs: the user references of one kind of right the name holds (0 when none).
int32_t getRefs(const Right &right, uint32_t which, uint32_t &refs);

} // namespace bm::deviced
