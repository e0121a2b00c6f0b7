#include "notifications.h"

#include "routing.h"

#include <algorithm>
#include <cstring>

namespace bm::deviced {
namespace {

// Whether a queued message already carries the notification of name.
bool carries(const Message &message, const std::string &name) {
  mach_msg_header_t head;
  std::memcpy(&head, message.bytes.data(), sizeof head);
  // Any client may send a message with this id: read its text only within its bytes.
  const char *text = reinterpret_cast<const char *>(message.bytes.data()) + sizeof head;
  return head.msgh_id == wire::kNotificationMessageId &&
         std::string(text, ::strnlen(text, message.bytes.size() - sizeof head)) == name;
}

} // namespace

void Notifications::observe(const std::shared_ptr<Port> &port, const std::string &name) {
  observers_.emplace(name, port);
  port->observes = true;
}

void Notifications::post(const std::string &name) {
  auto [first, last] = observers_.equal_range(name);
  for (auto it = first; it != last;) {
    std::shared_ptr<Port> port = it->second.lock();
    if (!port || port->dead()) {
      it = observers_.erase(it);
      continue;
    }
    ++it;
    if (std::any_of(port->queue.begin(), port->queue.end(),
                    [&](const Message &m) { return carries(m, name); }))
      continue;
    Message message;
    const uint32_t size = wire::notificationMessageSize(name.size());
    message.bytes.assign(size, 0);
    mach_msg_header_t head{MACH_MSGH_BITS(0, 0), size, 0, 0, 0, wire::kNotificationMessageId};
    std::memcpy(message.bytes.data(), &head, sizeof head);
    std::memcpy(message.bytes.data() + sizeof head, name.c_str(), name.size());
    message.sendOnce = true; // from the device itself: outside the queue limit
    routing_.enqueue(port, std::move(message));
  }
}

void Notifications::forget(const std::shared_ptr<Port> &port) {
  if (!port->observes)
    return;
  std::erase_if(observers_, [&](const auto &entry) {
    const std::shared_ptr<Port> held = entry.second.lock();
    return !held || held == port;
  });
}

} // namespace bm::deviced
