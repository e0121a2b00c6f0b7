// Writing one packet of the device's protocol, with memory files beside it.
#pragma once

#include "bm/wire/protocol.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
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

} // namespace bm::wire
