// One packet of the device's protocol, with memory files beside it: written and read here only.
#pragma once

#include "bm/wire/protocol.h"

#include <sys/socket.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace bm::wire {

// Sends the vectors as one packet with fds as SCM_RIGHTS; false when it could not be sent.
inline bool sendPacket(int socket, iovec *vectors, size_t count, const std::vector<int> &fds,
                       int flags = 0) {
  if (fds.size() > kMaxDescriptors)
    return false;
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = count;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
  if (!fds.empty()) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr *rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(rights), fds.data(), sizeof(int) * fds.size());
  }
  ssize_t sent;
  do
    sent = ::sendmsg(socket, &message, flags | MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  return sent >= 0;
}

// What one read of a packet gave.
struct Received {
  ssize_t size = -1;    // bytes read; 0 when the peer hung up, -1 on an error (errno says which)
  bool cut = false;     // the packet or its memory files did not fit in full
  std::vector<int> fds; // the memory files that came with it, closed with it unless taken

  Received() = default;
  Received(Received &&other) noexcept
      : size(other.size), cut(other.cut), fds(std::exchange(other.fds, {})) {}
  Received(const Received &) = delete;
  Received &operator=(const Received &) = delete;
  ~Received() { closeFds(); }

  bool hungUp() const { return size == 0; }
  // The memory files, the caller's to close; a file taken out of fds (-1 left in its place) is
  // not closed either.
  std::vector<int> takeFds() { return std::exchange(fds, {}); }
  void closeFds() {
    for (int fd : fds)
      if (fd >= 0)
        ::close(fd);
    fds.clear();
  }
};

// Reads one packet into buffer (capacity bytes) with its memory files, close-on-exec; flags
// MSG_DONTWAIT for a look that does not wait. A packet beyond capacity is cut (and the rest of it
// lost), as are files beyond kMaxDescriptors: the files that did arrive are still handed over.
inline Received receivePacket(int socket, void *buffer, size_t capacity, int flags = 0) {
  Received received;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
  iovec vector{buffer, capacity};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  do
    received.size = ::recvmsg(socket, &message, flags | MSG_CMSG_CLOEXEC);
  while (received.size < 0 && errno == EINTR);
  if (received.size < 0)
    return received;
  for (cmsghdr *rights = CMSG_FIRSTHDR(&message); rights; rights = CMSG_NXTHDR(&message, rights))
    if (rights->cmsg_level == SOL_SOCKET && rights->cmsg_type == SCM_RIGHTS) {
      const int *fds = reinterpret_cast<const int *>(CMSG_DATA(rights));
      received.fds.insert(received.fds.end(), fds,
                          fds + (rights->cmsg_len - CMSG_LEN(0)) / sizeof(int));
    }
  received.cut = (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  return received;
}

} // namespace bm::wire
