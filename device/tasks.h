// The device's tasks, by pid, and who each one is: a process is known by its executable (the
// bundle identifier of the .app it runs from), never by what it says of itself.
#pragma once

#include "space.h"

#include <map>
#include <memory>
#include <string>

namespace bm::deviced {

class Tasks {
public:
  // The device's root folder on this machine, under which its executables lie.
  void setRoot(const std::string &root);
  // The task of the process at the other end of a connection's socket, made at its first
  // connection; nullptr when the socket names no process.
  Task *forPeer(int fd);
  Task *find(int pid);
  void erase(int pid) { tasks_.erase(pid); }
  const std::map<int, std::unique_ptr<Task>> &all() const { return tasks_; }

private:
  std::map<int, std::unique_ptr<Task>> tasks_;
  std::string root_;
};

} // namespace bm::deviced
