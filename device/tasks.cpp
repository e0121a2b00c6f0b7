/*
 * Turns the process behind a socket into a task record, made once per pid and owned by the map.
 * The kernel supplies the peer's pid, and its executable link in /proc leads to the bundle's
 * property list, whose identifier decides sandboxing. The root must be set before the first
 * lookup, because device paths are worked out only when a record is made.
 */
#include "tasks.h"

#include "objc/bridge.h"
#include "objc/property_list.h"

#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace bm::deviced {
namespace {

// Processes that the device's sandbox leaves free; every other app is sandboxed.
const std::set<std::string> &privilegedApps() {
  static const std::set<std::string> apps{"com.apple.springboard", "com.apple.backboardd",
                                          "com.apple.Preferences"};
  return apps;
}

// The bundle identifier of the app whose executable path is given; empty for a plain tool.
std::string appIdentifier(const std::string &executable) {
  // The last ".app/" wins, so a nested bundle counts as itself; for "/r/A.app/A" the match is at 4
  // and the first 8 characters give "/r/A.app".
  const auto app = executable.rfind(".app/");
  if (app == std::string::npos)
    return {};
  objc::AutoreleasePool pool;
  id info = objc::readPropertyList(executable.substr(0, app + 4) + "/Resources/Info-gnustep.plist");
  id identifier =
      objc::send<id>(info, objc::selector<"objectForKey:">(), objc::nsstring("CFBundleIdentifier"));
  return objc::isKindOf(identifier, objc_getClass("NSString")) ? objc::utf8(identifier)
                                                               : std::string();
}

// The value of a variable in the environment a process was started with; empty when it has none.
std::string startingEnvironment(int pid, const std::string &variable) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  // The "=" keeps a longer variable name that begins the same way from matching.
  const std::string prefix = variable + "=";
  std::string entry;
  while (std::getline(file, entry, '\0'))
    if (entry.starts_with(prefix))
      return entry.substr(prefix.size());
  return {};
}

} // namespace

void Tasks::setRoot(const std::string &root) {
  std::error_code error;
  // The /proc link holds a resolved path, so a root reached through a symlink would never match as
  // its prefix.
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(root, error);
  root_ = error ? root : canonical.string();
}

Task *Tasks::find(int pid) {
  auto found = tasks_.find(pid);
  return found == tasks_.end() ? nullptr : found->second.get();
}

Task *Tasks::forPeer(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length))
    return nullptr;
  if (Task *known = find(credentials.pid))
    return known;
  auto task = std::make_unique<Task>();
  task->pid = credentials.pid;
  task->uid = credentials.uid;
  task->gid = credentials.gid;
  std::error_code error;
  const std::string executable =
      std::filesystem::read_symlink("/proc/" + std::to_string(credentials.pid) + "/exe", error);
  task->process = std::filesystem::path(executable).filename();
  // The slash check keeps root "/tmp/dev" from claiming "/tmp/dev2/x", while "/tmp/dev/bin/x"
  // becomes "/bin/x".
  if (!root_.empty() && executable.size() > root_.size() && executable.starts_with(root_) &&
      executable[root_.size()] == '/')
    task->executable = executable.substr(root_.size());
  task->identifier = appIdentifier(executable);
  task->sandboxed = !task->identifier.empty() && !privilegedApps().contains(task->identifier);
  if (task->identifier == wire::kHostileIdentifier)
    task->compromisedAs = startingEnvironment(task->pid, wire::kCompromisedAsVariable);
  // Taken before the move empties task; the pointer stays valid until the pid is erased, whatever
  // else the map gains.
  Task *raw = task.get();
  tasks_[credentials.pid] = std::move(task);
  return raw;
}

} // namespace bm::deviced
