// What the page server's parts share (page_server.cpp alone includes it): its HTTP replies, what
// one request holds, the streams and actions open, and the server's callbacks.
#pragma once

#include "page_server.h"

#include "bm/clock.h"

#include <microhttpd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace bm::sim {

using json = nlohmann::json;

// The machine's own clock, in nanoseconds, for what a person waits for; the device's time stands
// still while the device works and may skip ahead.
inline int64_t wallNow() { return bm::clock::wallNanoseconds(); }

// A body larger than this is no action.
inline constexpr size_t kMaxBody = 16 * 1024;
// What a stream hands the server at a time, at most.
inline constexpr size_t kStreamBlock = 16 * 1024;

// The page's files: a name of its folder, never a path (no folder holds another).
inline bool plainName(const std::string &name) {
  return !name.empty() && name[0] != '.' && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

inline const char *contentTypeOf(const std::string &name) {
  const std::string extension = name.substr(std::min(name.rfind('.'), name.size()));
  if (extension == ".html")
    return "text/html; charset=utf-8";
  if (extension == ".js" || extension == ".mjs")
    return "text/javascript; charset=utf-8";
  if (extension == ".css")
    return "text/css; charset=utf-8";
  if (extension == ".json")
    return "application/json";
  if (extension == ".png")
    return "image/png";
  if (extension == ".svg")
    return "image/svg+xml";
  return "application/octet-stream";
}

inline std::string header(MHD_Connection *connection, const char *name) {
  const char *value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value ? value : "";
}

inline bool hasHeader(MHD_Connection *connection, const char *name) {
  return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name) != nullptr;
}

inline MHD_Result queue(MHD_Connection *connection, unsigned status, MHD_Response *response,
                        const char *contentType) {
  if (!response)
    return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

inline MHD_Result queueText(MHD_Connection *connection, unsigned status, const std::string &text,
                            const char *contentType) {
  return queue(connection, status,
               MHD_create_response_from_buffer(text.size(), const_cast<char *>(text.data()),
                                               MHD_RESPMEM_MUST_COPY),
               contentType);
}

inline MHD_Result queueJson(MHD_Connection *connection, unsigned status, const json &body) {
  return queueText(connection, status, body.dump(), "application/json");
}

inline MHD_Result refuse(MHD_Connection *connection, unsigned status, const std::string &why) {
  return queueJson(connection, status, json{{"error", why}});
}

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

  static void log(void *, const char *format, va_list arguments) {
    std::fputs("bmsim serve: ", stderr);
    std::vfprintf(stderr, format, arguments);
  }
};

} // namespace bm::sim
