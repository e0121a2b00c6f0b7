/*
 * Hands out, counts and takes back a task's rights to ports. It keeps two maps in step: names,
 * from a name to its right, and nameOf, from a port to the one name that its send and receive
 * rights share. Send-once rights enter names alone, and dropName removes from both maps. The port
 * requests change the counts, then let dropIfUnused remove a name that holds nothing.
 */
#include "space.h"

#include "port.h"

#include <mach/message.h>

#include <climits>

namespace bm::deviced {

Right *Task::find(uint32_t name) {
  auto found = names.find(name);
  return found == names.end() ? nullptr : &found->second;
}

uint32_t Task::newName() {
  const uint32_t name = nextName;
  // Freed names are not looked for: 0x1003 is followed by 0x1103, whatever was dropped in between.
  nextName += 0x100;
  return name;
}

uint32_t Task::insertReceiveRight(const std::shared_ptr<Port> &port) {
  const uint32_t name = newName();
  names[name] = Right{port, true, 0, 0};
  nameOf[port.get()] = name;
  return name;
}

uint32_t Task::insertSendRight(const std::shared_ptr<Port> &port) {
  if (auto found = nameOf.find(port.get()); found != nameOf.end()) {
    names[found->second].sendRefs++;
    return found->second;
  }
  const uint32_t name = newName();
  names[name] = Right{port, false, 1, 0};
  nameOf[port.get()] = name;
  return name;
}

uint32_t Task::insertSendOnceRight(const std::shared_ptr<Port> &port) {
  // nameOf is not told of this name, or a later send right would be counted under it.
  const uint32_t name = newName();
  names[name] = Right{port, false, 0, 1};
  return name;
}

void Task::dropName(uint32_t name) {
  auto found = names.find(name);
  if (found == names.end())
    return;
  // A send-once name is not the port's shared name, so the reverse entry goes only if it points
  // back here; otherwise the next send right would get a second name.
  auto reverse = nameOf.find(found->second.port.get());
  if (reverse != nameOf.end() && reverse->second == name)
    nameOf.erase(reverse);
  names.erase(found);
}

void Task::dropIfUnused(uint32_t name) {
  auto found = names.find(name);
  if (found != names.end() && !found->second.receive && !found->second.sendRefs &&
      !found->second.sendOnceRefs)
    dropName(name);
}

std::vector<std::shared_ptr<Port>> Task::clear() {
  // These shared pointers keep the ports alive once the names are gone.
  std::vector<std::shared_ptr<Port>> owned;
  for (auto &[name, right] : names)
    if (right.receive)
      owned.push_back(right.port);
  names.clear();
  nameOf.clear();
  return owned;
}

int32_t insertRight(Task &, Right &right, uint32_t type) {
  if (type != MACH_MSG_TYPE_MAKE_SEND || !right.receive)
    return KERN_INVALID_RIGHT;
  right.sendRefs++;
  return KERN_SUCCESS;
}

int32_t deallocate(Task &task, uint32_t name, Right &right) {
  if (right.sendRefs)
    right.sendRefs--;
  else if (right.sendOnceRefs)
    right.sendOnceRefs--;
  else
    return KERN_INVALID_RIGHT;
  // This may erase the entry that right refers to, so right is not touched afterwards.
  task.dropIfUnused(name);
  return KERN_SUCCESS;
}

int32_t modRefs(Task &task, uint32_t name, Right &right, uint32_t which, int32_t delta,
                std::shared_ptr<Port> &ended) {
  switch (which) {
  case MACH_PORT_RIGHT_SEND:
  case MACH_PORT_RIGHT_DEAD_NAME: {
    const bool dead = right.port->dead();
    // sendRefs counts send rights while the port lives and dead names once it has died, so the
    // kind asked for must match the port's state.
    if ((which == MACH_PORT_RIGHT_DEAD_NAME) != dead || (!right.sendRefs && delta < 0))
      return KERN_INVALID_RIGHT;
    // The magnitude in 64 bits: the most negative delta has no negation as an int.
    if (delta < 0 && uint64_t(-int64_t(delta)) > right.sendRefs)
      return KERN_INVALID_VALUE;
    if (delta > 0 && uint64_t(right.sendRefs) + uint64_t(delta) > UINT32_MAX)
      return KERN_UREFS_OVERFLOW;
    right.sendRefs += delta;
    break;
  }
  case MACH_PORT_RIGHT_SEND_ONCE:
    if (!right.sendOnceRefs)
      return KERN_INVALID_RIGHT;
    if (delta != 0 && delta != -1)
      return KERN_INVALID_VALUE;
    right.sendOnceRefs += delta;
    break;
  case MACH_PORT_RIGHT_RECEIVE:
    if (!right.receive)
      return KERN_INVALID_RIGHT;
    if (delta != 0 && delta != -1)
      return KERN_INVALID_VALUE;
    if (delta == -1) {
      right.receive = false;
      // Copied before dropIfUnused can erase the right, so the caller still holds the port.
      ended = right.port;
    }
    break;
  default:
    return KERN_INVALID_VALUE;
  }
  task.dropIfUnused(name);
  return KERN_SUCCESS;
}

int32_t getRefs(const Right &right, uint32_t which, uint32_t &refs) {
  const bool dead = right.port->dead();
  switch (which) {
  case MACH_PORT_RIGHT_SEND:
    refs = dead ? 0 : right.sendRefs;
    return KERN_SUCCESS;
  case MACH_PORT_RIGHT_DEAD_NAME:
    refs = dead ? right.sendRefs : 0;
    return KERN_SUCCESS;
  case MACH_PORT_RIGHT_SEND_ONCE:
    refs = right.sendOnceRefs;
    return KERN_SUCCESS;
  case MACH_PORT_RIGHT_RECEIVE:
    refs = right.receive ? 1 : 0;
    return KERN_SUCCESS;
  default:
    return KERN_INVALID_VALUE;
  }
}

} // namespace bm::deviced
