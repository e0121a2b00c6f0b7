// The connection of this process to its device's deviced. Internal to the platform stand-ins.
#pragma once

#include "bm/wire/protocol.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bm::platform::deviced_client {

// deviced's answer to one request. Memory files that came with it belong to the caller.
struct Answer {
  int32_t result = 0;
  uint32_t value = 0;
  uint32_t kind = 0;
  std::vector<uint8_t> bytes;
  std::vector<int> fds;
};

// The result every call answers when the process has no device (no root folder, no deviced).
inline constexpr int32_t kNoDevice = KERN_FAILURE;

// Sends one request on the calling thread's own connection and waits for the answer. The first
// call of the process opens the task's connection, whose life is the process's life on the device;
// the device root must be set before it, or the process stays without a device.
Answer call(const void *request, size_t size, const std::vector<int> &fds = {});
// Sends a request with variable bytes behind its fixed part.
Answer call(const void *request, size_t size, const void *bytes, size_t length,
            const std::vector<int> &fds = {});

// A new connection in the watcher role, or -1. Its owner reads notices with drainNotices().
int openWatcher();
// Sends one request on a watcher connection and waits for its answer.
Answer callOn(int fd, const void *request, size_t size);
// Reads every notice waiting on a watcher connection without blocking; false when deviced has
// gone away.
bool drainNotices(int fd);

// A memory file holding a copy of size bytes, sealed against any change, as deviced takes what
// travels beside a packet (a message's region, a long pasteboard item); -1 when it cannot be made.
// The caller closes it.
int sealedMemoryFile(const char *name, const void *bytes, size_t size);

// A name request (bootstrap, sandbox, notifications) with the name as its text.
Answer callWithName(wire::Op op, uint32_t port, int32_t value, const char *name);

} // namespace bm::platform::deviced_client
