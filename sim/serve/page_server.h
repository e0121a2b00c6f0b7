// bmsim serve's HTTP server, on 127.0.0.1 only: the page's files (build/web), the device's
// description (GET /api/device), the feed (GET /api/events, server-sent events) and the actions
// (POST /api/action). Only the page itself may ask: every request must name this server as its
// Host, and as its Origin when it sends one; any other gets a 403, so that another site open in
// the same browser, or a name that points at this machine, cannot drive the device.
#pragma once

#include "actions.h"
#include "feed.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace bm::sim {

class PageServer {
public:
  // The feed and the actions must outlive the server.
  PageServer(Feed &feed, Actions &actions, nlohmann::json device);

  // Binds to 127.0.0.1:port (0: a free port); the port it got, or -1.
  int bind(int port);
  // Serves on a thread of its own until stop.
  void start();
  // Ends the feed's streams and the server, and joins its thread.
  void stop();

private:
  bool ownPage(const httplib::Request &request, httplib::Response &response) const;
  void stream(const httplib::Request &request, httplib::Response &response);

  Feed &feed_;
  Actions &actions_;
  const std::string device_; // as JSON
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

} // namespace bm::sim
