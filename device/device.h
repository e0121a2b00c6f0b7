// deviced: the simulated device's kernel side. One thread serves every process of the device over
// a Unix socket in the device's root folder: port rights in per-process name spaces, message
// routing, the bootstrap namespace, the sandbox rule, Darwin notifications, the general pasteboard
// and the device's timeline. No client is trusted: every malformed request is answered with the
// platform's error code and logged once, and leaves deviced and every other client working.
#pragma once

#include "bm/wire/protocol.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace bm::device {

using namespace bm::wire;

using Clock = std::chrono::steady_clock;

struct Task;
struct Connection;

// A memory file holding one out-of-line region.
struct Region {
  int fd = -1;
  uint32_t size = 0;
};

struct Port;
// A right carried by a queued message (its reply port).
struct CarriedRight {
  std::shared_ptr<Port> port;
  uint32_t type = 0; // MACH_MSG_TYPE_PORT_SEND or MACH_MSG_TYPE_PORT_SEND_ONCE; 0: none
};

struct Message {
  std::vector<uint8_t> bytes; // the whole message as sent; header fields rewritten at delivery
  CarriedRight reply;
  std::vector<Region> regions;
  bool sendOnce = false; // came through a send-once right: outside the queue limit
};

struct Port {
  uint64_t id = 0;
  Task *receiver = nullptr; // nullptr once dead
  std::deque<Message> queue;
  std::vector<Connection *> watchers;
  std::deque<Connection *> blockedSenders;
  bool bootstrap = false; // the device's bootstrap port: no messages, only bootstrap requests
  bool observes = false;  // named in observers_: its entries go when it dies
  bool dead() const { return receiver == nullptr && !bootstrap; }
};

// One name in a task's name space.
struct Right {
  std::shared_ptr<Port> port;
  bool receive = false;
  uint32_t sendRefs = 0;
  uint32_t sendOnceRefs = 0;
};

struct Task {
  int pid = 0;
  std::string identifier; // the bundle identifier of its app, empty for a tool
  std::string process;    // the executable's name
  bool sandboxed = false;
  std::map<uint32_t, Right> names;
  std::map<const Port *, uint32_t> nameOf; // send and receive rights share one name per port
  uint32_t nextName = 0x1003;
  uint32_t bootstrapName = 0;
  std::vector<Connection *> connections;
};

// A request waiting for a message (Receive) or for room in a queue (Send).
struct Parked {
  Op op;
  std::optional<Clock::time_point> deadline;
  uint32_t receiveName = 0;
  uint32_t receiveLimit = 0;
  std::shared_ptr<Port> port;
  Message message; // Send: the message waiting for room
};

struct Connection {
  int fd = -1;
  Role role = Role::Thread;
  Task *task = nullptr;
  std::optional<Parked> parked;
  bool closing = false;
};

struct Event {
  uint64_t index;
  double seconds; // since the device booted
  std::string process;
  std::string line; // name, then tab-separated field=value pairs
};

class Device {
public:
  // Serves the device rooted at root; run() returns when the process that started deviced ends.
  explicit Device(std::string root);
  ~Device();
  // Binds the socket; false (with the reason on standard error) when it cannot.
  bool listen();
  void run();

  // For a program that drives the device without its socket and loop (the fuzzing harness):
  // fd, one end of a socket pair, becomes a client as accept() makes one, and the device closes
  // it when the connection ends.
  void adopt(int fd);
  // Reads and answers the request waiting on the connection of fd, as the loop would; nothing
  // while it waits for an answer. False once the connection has ended.
  bool serve(int fd);
  // The first broken rule of the device's tables (names, rights, ports, connections), or empty.
  std::string brokenInvariant() const;

private:
  // Connections and packets.
  void accept();
  void readFrom(Connection &connection);
  void handle(Connection &connection, const uint8_t *packet, size_t size, std::vector<int> &fds);
  void close(Connection &connection);
  void closeFinished();
  void reply(Connection &connection, int32_t result, uint32_t value = 0, uint32_t kind = 0,
             const void *bytes = nullptr, uint32_t length = 0, const std::vector<int> &fds = {});
  void complain(Connection &connection, const std::string &what);
  void expireParked();
  // Drops what a connection waits for; a waiting message is destroyed, unsent.
  void abandonParked(Connection &connection);
  int pollTimeout() const;

  // Tasks and rights.
  Task *taskFor(Connection &connection);
  void endTask(Task &task);
  uint32_t insertSendRight(Task &task, const std::shared_ptr<Port> &port);
  uint32_t insertSendOnceRight(Task &task, const std::shared_ptr<Port> &port);
  void dropName(Task &task, uint32_t name);
  // Drops the name once it holds no right any more.
  void dropIfUnused(Task &task, uint32_t name);
  // The caller's right under name; nullptr (answered KERN_INVALID_NAME) when it holds none.
  Right *heldRight(Connection &c, uint32_t name);
  void killPort(const std::shared_ptr<Port> &port);
  std::shared_ptr<Port> newPort(Task *receiver);

  // Operations.
  void portAllocate(Connection &c, const PortRequest &request);
  void portInsertRight(Connection &c, const PortRequest &request);
  void portDeallocate(Connection &c, const PortRequest &request);
  void portModRefs(Connection &c, const PortRequest &request);
  void specialPort(Connection &c);
  void send(Connection &c, const uint8_t *packet, size_t size, std::vector<int> &fds);
  void receive(Connection &c, const ReceiveRequest &request);
  void deliver(Connection &c, const std::shared_ptr<Port> &port, uint32_t receiveName,
               uint32_t limit);
  void enqueue(const std::shared_ptr<Port> &port, Message message);
  // Tells a watcher connection that a message waits on the port.
  void notice(Connection &watcher, const Port &port);
  void wakeBlockedSender(const std::shared_ptr<Port> &port);
  void destroyMessage(Message &message);
  void bootstrapRegister(Connection &c, const NameRequest &request);
  void bootstrapLookUp(Connection &c, const NameRequest &request);
  void sandboxCheck(Connection &c, const NameRequest &request);
  void rocketUnlock(Connection &c, const NameRequest &request);
  bool mayLookUp(const Task &task, const std::string &name) const;
  void watch(Connection &c, const NameRequest &request);
  void notifyObserve(Connection &c, const NameRequest &request);
  void notifyPost(Connection &c, const NameRequest &request);
  void pasteboardGet(Connection &c);
  void pasteboardSet(Connection &c, uint32_t kind, const std::string &text);
  void eventReport(Connection &c, const std::string &line);
  void eventsRead(Connection &c, const EventsRequest &request);

  std::string root_;
  std::string socketPath_;
  int listenFd_ = -1;
  Clock::time_point booted_ = Clock::now();
  std::vector<std::unique_ptr<Connection>> connections_;
  std::map<int, std::unique_ptr<Task>> tasks_; // by pid
  std::shared_ptr<Port> bootstrapPort_;
  uint64_t nextPortId_ = 1;
  std::map<std::string, std::shared_ptr<Port>> services_;
  std::set<std::string> unlocked_;
  std::multimap<std::string, std::weak_ptr<Port>> observers_;
  uint32_t pasteboardChangeCount_ = 0;
  uint32_t pasteboardKind_ = 0;
  std::string pasteboardText_;
  std::vector<Event> events_;
  int timelineFd_ = -1;
};

} // namespace bm::device
