// bmsim serve's HTTP server, on 127.0.0.1 only: the page's files (build/web), the device's
// description (GET /api/device), the feed (GET /api/events, server-sent events) and the actions
// (POST /api/action), skips of the device's clock (POST /api/clock), and the page's recording
// (POST /api/record, POST /api/record/save). Only the page itself may ask: every request must
// name this server as its Host, and as its Origin when it sends one; any other gets a 403, so
// that another site open in the same browser, or a name that points at this machine, cannot
// drive the device.
//
// One thread serves every connection (libmicrohttpd's, polling with epoll), and nothing it runs
// waits: an open page's stream is parked until there is news or the clock's next second, an
// action until the device has played it, and a client that sends half a request holds nothing but
// its connection until its time-out. So the page and the device's facts answer at once however
// many pages are open, up to kMaxStreams; past that a stream is refused with a 503 saying why.
#pragma once

#include "actions.h"
#include "feed.h"
#include "recorder.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

struct MHD_Daemon;
struct MHD_Connection;

namespace bm::sim {

class PageServer {
public:
  // The most pages whose streams are fed at once.
  static constexpr size_t kMaxStreams = 64;
  // The most connections at once: the streams, the page's own requests and slow clients.
  static constexpr unsigned kMaxConnections = 256;
  // A connection that neither sends nor takes anything for this long is closed.
  static constexpr unsigned kIdleSeconds = 10;
  // An action not played within this time of the wall clock is answered with a 504 (it still
  // plays when its turn comes).
  static constexpr std::chrono::seconds kActionTime{60};
  // At the stop, how long the streams' ends and the actions' answers have to be sent.
  static constexpr std::chrono::seconds kLastWords{2};

  // The feed, the actions and the recorder must outlive the server.
  PageServer(Feed &feed, Actions &actions, Recorder &recorder, nlohmann::json device);
  PageServer(const PageServer &) = delete;
  PageServer &operator=(const PageServer &) = delete;
  ~PageServer();

  // Binds to 127.0.0.1:port (0: a free port) without sharing it; the port it got, or -1 with why
  // not (the system's reason, such as "Address already in use").
  int bind(int port, std::string &why);
  // Serves on a thread of its own until stop.
  void start();
  // Ends the feed's streams and the server, and joins its threads; what is still waiting is
  // answered that the device has ended.
  void stop();

private:
  // The HTTP server's callbacks, and what they keep for a request, an open page and an action.
  struct Callbacks;
  struct Request;
  struct Watcher;
  struct Pending;
  struct Shared;

  // Why the request is refused (a Host or Origin not this page's), if it is.
  std::optional<std::string> refusal(MHD_Connection *connection) const;
  // The waker's thread: every second, and whenever the feed has news, every parked stream is
  // woken; an action past its time is answered.
  void wake();

  Feed &feed_;
  Actions &actions_;
  Recorder &recorder_;
  const std::string device_; // as JSON
  int listening_ = -1;
  int port_ = 0;
  MHD_Daemon *daemon_ = nullptr;
  std::thread waker_;

  // The streams and the actions waiting, with their lock: shared with the actions' answers,
  // which may come after the server has stopped.
  std::shared_ptr<Shared> shared_;
};

} // namespace bm::sim
