// deviced: the simulated device's kernel side. One thread serves every process of the device over
// a Unix socket in the device's root folder: port rights in per-process name spaces, message
// routing, the bootstrap namespace, the sandbox rule, Darwin notifications, the general pasteboard
// and the device's timeline. The server keeps the sockets; its kernel keeps the tables.
#pragma once

#include <memory>
#include <string>

namespace bm::deviced {

class Kernel;
struct Connection;

class Server {
public:
  // Serves the device rooted at root; run() returns when the process that started deviced ends
  // or a SIGTERM comes.
  explicit Server(std::string root);
  ~Server();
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
  void accept();
  void readFrom(Connection &connection);
  void closeFinished();
  int pollTimeout() const;

  std::string root_;
  std::string socketPath_;
  int listenFd_ = -1;
  std::unique_ptr<Kernel> kernel_;
};

} // namespace bm::deviced
