// deviced ROOT: serves the simulated device rooted at ROOT until it is ended or its parent ends.
#include "bm/deviced/server.h"

#include "objc/bridge.h"

#include <csignal>
#include <cstdio>

int main(int argc, char **argv, char **envp) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: deviced ROOT\n");
    return 2;
  }
  bm::objc::startMainThread(argc, argv, envp);
  std::signal(SIGPIPE, SIG_IGN);
  bm::deviced::Server server(argv[1]);
  if (!server.listen())
    return 1;
  server.run();
  return 0;
}
