#include "page_server.h"
#include "page_server_parts.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <list>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <variant>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bm::sim {

PageServer::PageServer(Feed &feed, Actions &actions, Recorder &recorder, json device)
    : feed_(feed), actions_(actions), recorder_(recorder), device_(device.dump()),
      shared_(std::make_shared<Shared>()) {}

PageServer::~PageServer() {
  stop();
  if (listening_ >= 0)
    ::close(listening_);
}

int PageServer::bind(int port, std::string &why) {
  // Bound here rather than by the HTTP server, to say why a port cannot be had. SO_REUSEADDR
  // lets a new server take a port whose last connections linger; it never shares a port that
  // another socket listens on (SO_REUSEPORT would, and split the connections between them).
  const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listening < 0) {
    why = std::strerror(errno);
    return -1;
  }
  const int yes = 1;
  ::setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof address;
  if (::bind(listening, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(listening, 128) != 0 ||
      ::getsockname(listening, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    why = std::strerror(errno);
    ::close(listening);
    return -1;
  }
  listening_ = listening;
  port_ = ntohs(address.sin_port);
  return port_;
}

void PageServer::start() {
  // From here on the socket is the HTTP server's: it closes it, whether it starts or not.
  const int listening = std::exchange(listening_, -1);
  daemon_ = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG, 0, nullptr,
      nullptr, &Callbacks::answer, this, MHD_OPTION_EXTERNAL_LOGGER, &Callbacks::log, nullptr,
      MHD_OPTION_LISTEN_SOCKET, listening, MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
      MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_NOTIFY_COMPLETED,
      &Callbacks::completed, this, MHD_OPTION_END);
  if (!daemon_)
    throw std::runtime_error("the page's server did not start");
  waker_ = std::thread([this] { wake(); });
}

void PageServer::stop() {
  MHD_socket quiesced = MHD_INVALID_SOCKET;
  {
    std::unique_lock<std::mutex> guard(shared_->lock);
    if (shared_->stopping)
      return;
    shared_->stopping = true;
    // Nothing may stay suspended once the server stops: every parked connection goes on, to
    // end its stream or to answer its action.
    for (Watcher *watcher : shared_->watchers)
      if (std::exchange(watcher->parked, false))
        MHD_resume_connection(watcher->connection);
    while (!shared_->actions.empty())
      shared_->settle(shared_->actions.front(), Actions::refused(500, "the device has ended"));
    // No new connection from here on, and a moment for the streams' ends and the answers to be
    // sent before every connection closes.
    if (daemon_) {
      // The socket is ours again once the server has stopped: its thread may still be letting
      // go of it until then.
      quiesced = MHD_quiesce_daemon(daemon_);
      shared_->over.wait_for(guard, kLastWords, [this] {
        return shared_->watchers.empty() && shared_->answering == 0;
      });
    }
  }
  feed_.stop();
  if (waker_.joinable())
    waker_.join();
  if (daemon_)
    MHD_stop_daemon(std::exchange(daemon_, nullptr));
  if (quiesced != MHD_INVALID_SOCKET)
    ::close(quiesced);
}

std::optional<std::string> PageServer::refusal(MHD_Connection *connection) const {
  const std::string port = std::to_string(port_);
  const std::string host = header(connection, MHD_HTTP_HEADER_HOST);
  if (host != "127.0.0.1:" + port && host != "localhost:" + port)
    return "refused: Host \"" + host + "\" is not this page's";
  if (hasHeader(connection, MHD_HTTP_HEADER_ORIGIN)) {
    const std::string origin = header(connection, MHD_HTTP_HEADER_ORIGIN);
    if (origin != "http://127.0.0.1:" + port && origin != "http://localhost:" + port)
      return "refused: Origin \"" + origin + "\" is not this page's";
  }
  return std::nullopt;
}

MHD_Result PageServer::Callbacks::route(PageServer &server, MHD_Connection *connection,
                                        const std::string &url, const std::string &method,
                                        Request &request) {
  const bool get = method == MHD_HTTP_METHOD_GET || method == MHD_HTTP_METHOD_HEAD;
  if (url == "/api/action") {
    if (method == MHD_HTTP_METHOD_POST)
      return playAction(server, connection, request, &Actions::submit);
    return refuse(connection, 405, "an action is POSTed, with a JSON body");
  }
  if (url == "/api/record" || url == "/api/record/save") {
    if (method != MHD_HTTP_METHOD_POST)
      return refuse(connection, 405, "a recording is started, stopped and saved by POST");
    const Actions::Answer answer = record(server, connection, url, request);
    return queueJson(connection, answer.status, answer.body);
  }
  if (url == "/api/clock") {
    if (method == MHD_HTTP_METHOD_POST)
      return playAction(server, connection, request, &Actions::skip);
    return refuse(connection, 405, "the device's clock is skipped ahead by POST, with a JSON body");
  }
  if (!get)
    return refuse(connection, 405, "only GET, and POST for an action");
  if (url == "/api/device")
    return queueText(connection, 200, server.device_, "application/json");
  // A HEAD is told what a stream would be, without one.
  if (url == "/api/events")
    return method == MHD_HTTP_METHOD_HEAD ? queueText(connection, 200, "", "text/event-stream")
                                          : openStream(server, connection);
  // The page's own folder as the root, and what it shares with the report pages beside it.
  std::string folder = BM_WEB_STAGE "/live/", name = url.substr(1);
  if (url == "/")
    name = "index.html";
  else if (url.rfind("/shared/", 0) == 0)
    folder = BM_WEB_STAGE "/shared/", name = url.substr(8);
  if (!plainName(name))
    return refuse(connection, 404, "no such file");
  const int file = ::open((folder + name).c_str(), O_RDONLY | O_CLOEXEC);
  struct stat facts {};
  if (file < 0 || ::fstat(file, &facts) != 0 || !S_ISREG(facts.st_mode)) {
    if (file >= 0)
      ::close(file);
    return refuse(connection, 404, "no such file");
  }
  // The response owns the file from here on, and closes it.
  return queue(connection, 200,
               MHD_create_response_from_fd(static_cast<size_t>(facts.st_size), file),
               contentTypeOf(name));
}

// The feed from the start, or after the event a reconnecting browser names in Last-Event-ID.
MHD_Result PageServer::Callbacks::openStream(PageServer &server, MHD_Connection *connection) {
  std::optional<size_t> last;
  if (hasHeader(connection, "Last-Event-ID")) {
    const std::string text = header(connection, "Last-Event-ID");
    size_t index = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        index == std::numeric_limits<size_t>::max())
      return refuse(connection, 400, "Last-Event-ID \"" + text + "\" is not an event's index");
    last = index;
  }
  Shared &shared = *server.shared_;
  auto *watcher = new Watcher(server, connection, server.feed_.stream(last));
  {
    std::lock_guard<std::mutex> guard(shared.lock);
    if (shared.stopping) {
      delete watcher;
      return refuse(connection, 503, "the device has ended");
    }
    if (shared.watchers.size() >= kMaxStreams) {
      delete watcher;
      return refuse(connection, 503,
                    std::to_string(kMaxStreams) +
                        " pages already follow the device, as many as bmsim serve feeds at "
                        "once: close one");
    }
    watcher->entry = shared.watchers.insert(shared.watchers.end(), watcher);
  }
  // The watcher is the response's from here on: endStream forgets it.
  MHD_Response *response =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock, &feed, watcher, &endStream);
  if (!response) {
    endStream(watcher);
    return MHD_NO;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
  return queue(connection, 200, response, "text/event-stream");
}

// The server's thread: the next part of a page's stream, or nothing yet (the stream is parked
// until the waker's next turn).
ssize_t PageServer::Callbacks::feedStream(Shared &shared, Watcher &watcher, char *buffer,
                                          size_t max) {
  std::lock_guard<std::mutex> guard(shared.lock);
  if (watcher.sent == watcher.out.size()) {
    if (shared.stopping)
      return MHD_CONTENT_READER_END_OF_STREAM;
    if (!watcher.due) {
      watcher.parked = true;
      MHD_suspend_connection(watcher.connection);
      return 0;
    }
    watcher.due = false;
    std::optional<std::string> out = watcher.place.next();
    if (!out)
      return MHD_CONTENT_READER_END_OF_STREAM;
    watcher.out = std::move(*out);
    watcher.sent = 0;
  }
  const size_t size = std::min(max, watcher.out.size() - watcher.sent);
  std::memcpy(buffer, watcher.out.data() + watcher.sent, size);
  watcher.sent += size;
  return static_cast<ssize_t>(size);
}

// The server's thread, once the body has come whole: the action is taken and the connection
// parked until the device has answered it; called again once it has.
MHD_Result PageServer::Callbacks::playAction(PageServer &server, MHD_Connection *connection,
                                             Request &request, Submit submit) {
  if (request.tooLarge)
    return refuse(connection, 413, "a request's body is at most 16 KiB");
  Shared &shared = *server.shared_;
  if (!request.pending) {
    request.pending = std::make_shared<Pending>(
        Pending{connection, wallNow() + std::chrono::nanoseconds(kActionTime).count(), {}});
    {
      std::lock_guard<std::mutex> guard(shared.lock);
      ++shared.answering;
    }
    const std::optional<Actions::Answer> refusal = (server.actions_.*submit)(
        header(connection, MHD_HTTP_HEADER_CONTENT_TYPE), request.body,
        [shared = server.shared_, pending = request.pending](Actions::Answer answer) {
          std::lock_guard<std::mutex> guard(shared->lock);
          shared->settle(pending, std::move(answer));
        });
    if (refusal)
      return queueJson(connection, refusal->status, refusal->body);
    std::lock_guard<std::mutex> guard(shared.lock);
    if (!request.pending->answer) {
      if (!shared.stopping) {
        shared.actions.push_back(request.pending);
        request.pending->parked = true;
        MHD_suspend_connection(connection);
        return MHD_YES;
      }
      request.pending->answer = Actions::refused(500, "the device has ended");
    }
  }
  Actions::Answer answer;
  {
    std::lock_guard<std::mutex> guard(shared.lock);
    answer = *request.pending->answer;
  }
  return queueJson(connection, answer.status, answer.body);
}

// POST /api/record, {"recording": true|false}: a recording begun or ended; POST
// /api/record/save, {"drop": [NUMBER...]}: the recording saved without those expectations.
Actions::Answer PageServer::Callbacks::record(PageServer &server, MHD_Connection *connection,
                                              const std::string &url, const Request &request) {
  const std::variant<json, Actions::Answer> read =
      Actions::jsonObject(header(connection, MHD_HTTP_HEADER_CONTENT_TYPE), request.body);
  if (const Actions::Answer *refusal = std::get_if<Actions::Answer>(&read))
    return *refusal;
  const json &body = std::get<json>(read);
  if (url == "/api/record") {
    if (!body.contains("recording") || !body["recording"].is_boolean())
      return Actions::refused(400, "\"recording\" is true or false");
    server.recorder_.record(body["recording"]);
    return {200, {{"recording", body["recording"]}}};
  }
  std::set<int> dropped;
  if (body.contains("drop")) {
    if (!body["drop"].is_array())
      return Actions::refused(400, "\"drop\" is a list of the expectations' numbers");
    for (const json &number : body["drop"]) {
      if (!number.is_number_integer())
        return Actions::refused(400, "\"drop\" is a list of the expectations' numbers");
      dropped.insert(number.get<int>());
    }
  }
  return server.recorder_.save(dropped);
}

void PageServer::wake() {
  uint64_t seen = 0;
  for (;;) {
    seen = feed_.waitForNews(seen, std::chrono::seconds(1));
    std::lock_guard<std::mutex> guard(shared_->lock);
    if (shared_->stopping)
      return;
    for (Watcher *watcher : shared_->watchers) {
      watcher->due = true;
      if (std::exchange(watcher->parked, false))
        MHD_resume_connection(watcher->connection);
    }
    const int64_t now = wallNow();
    for (auto it = shared_->actions.begin(); it != shared_->actions.end();) {
      const std::shared_ptr<Pending> pending = *it++;
      if (now >= pending->deadline)
        shared_->settle(pending, Actions::refused(504, "the device did not finish the action "
                                                       "within 60 s"));
    }
  }
}

} // namespace bm::sim
