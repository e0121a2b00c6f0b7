#include "page_server.h"

#include "http_answers.h"

#include "bm/clock.h"

#include <microhttpd.h>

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
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using json = nlohmann::json;

namespace bm::sim {

namespace {

// The machine's own clock, in nanoseconds, for what a person waits for; the device's time stands
// still while the device works and may skip ahead.
int64_t wallNow() { return bm::clock::wallNanoseconds(); }

// A body larger than this is no action.
constexpr size_t kMaxBody = 16 * 1024;
// What a stream hands the server at a time, at most.
constexpr size_t kStreamBlock = 16 * 1024;

} // namespace

// An open page's place in the feed; guarded by Shared::lock, and freed with its response.
struct PageServer::Watcher {
  Watcher(PageServer &server, MHD_Connection *connection, Feed::Stream place)
      : server(server), connection(connection), place(place) {}
  PageServer &server;
  MHD_Connection *connection;
  Feed::Stream place;
  std::list<Watcher *>::iterator entry; // in shared_->watchers
  std::string out;                      // what the feed gave and the page has yet to be sent
  size_t sent = 0;
  bool due = true;     // a turn of the feed is owed: news came, or the clock's second
  bool parked = false; // suspended until the waker's next turn
};

// An action taken and not yet answered; guarded by Shared::lock, and shared with the action's
// answer, which may come after the request was given up.
struct PageServer::Pending {
  MHD_Connection *connection;
  int64_t deadline; // wall nanoseconds: the device's time may skip ahead meanwhile
  std::optional<Actions::Answer> answer;
  bool parked = false; // suspended until the answer comes
};

// The server's thread only: what one request holds between its callbacks.
struct PageServer::Request {
  std::string body;
  bool tooLarge = false;
  std::shared_ptr<Pending> pending; // once the action was taken
};

struct PageServer::Shared {
  std::mutex lock;
  // Guarded by lock.
  bool stopping = false;
  std::list<Watcher *> watchers;               // every open stream
  std::list<std::shared_ptr<Pending>> actions; // every action not answered yet
  int answering = 0;                           // action requests not yet complete
  // Told when a stream or an action request is over, for the stop to wait for them.
  std::condition_variable over;

  // With lock held: the answer to a pending action, once; a parked connection is resumed to
  // send it. The action is taken by value: the list's own copy goes here.
  void settle(std::shared_ptr<Pending> pending, Actions::Answer answer) {
    if (pending->answer)
      return;
    pending->answer = std::move(answer);
    actions.remove(pending);
    if (pending->parked) {
      pending->parked = false;
      MHD_resume_connection(pending->connection);
    }
  }
};

// The server's callbacks, with the server as their argument.
struct PageServer::Callbacks {
  static MHD_Result answer(void *self, MHD_Connection *connection, const char *url,
                           const char *method, const char *, const char *upload, size_t *uploadSize,
                           void **state) {
    auto &server = *static_cast<PageServer *>(self);
    auto *request = static_cast<Request *>(*state);
    if (!request) {
      // The headers have come: whatever is refused is refused now, before any body (and the
      // connection then closes); the rest is answered once the request has come whole.
      *state = request = new Request;
      const std::optional<std::string> why = server.refusal(connection);
      if (why)
        return refuse(connection, 403, *why);
      const std::string length = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
      size_t told = 0;
      std::from_chars(length.data(), length.data() + length.size(), told);
      if (told > kMaxBody)
        return refuse(connection, 413, "a request's body is at most 16 KiB");
      return MHD_YES;
    }
    if (*uploadSize > 0) {
      if (request->body.size() + *uploadSize > kMaxBody)
        request->tooLarge = true;
      else
        request->body.append(upload, *uploadSize);
      *uploadSize = 0;
      return MHD_YES;
    }
    return route(server, connection, url, method, *request);
  }

  static MHD_Result route(PageServer &server, MHD_Connection *connection, const std::string &url,
                          const std::string &method, Request &request);
  static MHD_Result openStream(PageServer &server, MHD_Connection *connection);
  static ssize_t feedStream(Shared &shared, Watcher &watcher, char *buffer, size_t max);
  // Actions::submit or Actions::skip.
  using Submit = std::optional<Actions::Answer> (Actions::*)(const std::string &,
                                                             const std::string &,
                                                             Actions::Answered);
  static MHD_Result playAction(PageServer &server, MHD_Connection *connection, Request &request,
                               Submit submit);
  static Actions::Answer record(PageServer &server, MHD_Connection *connection,
                                const std::string &url, const Request &request);

  static void completed(void *self, MHD_Connection *, void **state, MHD_RequestTerminationCode) {
    const std::unique_ptr<Request> request(static_cast<Request *>(*state));
    *state = nullptr;
    if (request && request->pending) {
      Shared &shared = *static_cast<PageServer *>(self)->shared_;
      std::lock_guard<std::mutex> guard(shared.lock);
      --shared.answering;
      shared.over.notify_all();
    }
  }

  static ssize_t feed(void *cls, uint64_t, char *buffer, size_t max) {
    auto &watcher = *static_cast<Watcher *>(cls);
    return feedStream(*watcher.server.shared_, watcher, buffer, max);
  }

  static void endStream(void *cls) {
    auto *watcher = static_cast<Watcher *>(cls);
    {
      std::lock_guard<std::mutex> guard(watcher->server.shared_->lock);
      watcher->server.shared_->watchers.erase(watcher->entry);
      watcher->server.shared_->over.notify_all();
    }
    delete watcher;
  }
};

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
      nullptr, &Callbacks::answer, this, MHD_OPTION_EXTERNAL_LOGGER, &logServerError, nullptr,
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
  return foreignRequest(connection, port_);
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
  return answerFile(connection, url);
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
