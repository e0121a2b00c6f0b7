/*
 * Makes the HTTP server's replies and judges whether a request comes from its own page. Replies in
 * text and JSON pass down through queueText to queue, which hands the response to libmicrohttpd
 * and gives up its own hold on it; answerFile joins at queue with a response that reads from an
 * open file. foreignRequest only returns a reason, leaving its caller to refuse, and
 * logServerError filters what the library reports.
 */
#include "http_answers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bm::sim {

namespace {

// The page's files: a name of its folder, never a path (no folder holds another).
bool plainName(const std::string &name) {
  // A slash is not among the characters let through and a leading dot is refused, so "a/b", ".."
  // and ".hidden" all fail.
  return !name.empty() && name[0] != '.' && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

const char *contentTypeOf(const std::string &name) {
  // Without a dot rfind gives npos, which min turns into the name's length: the extension is then
  // empty, where substr would have thrown. "app.min.js" gives ".js".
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

} // namespace

std::string header(MHD_Connection *connection, const char *name) {
  const char *value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value ? value : "";
}

bool hasHeader(MHD_Connection *connection, const char *name) {
  return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name) != nullptr;
}

MHD_Result queue(MHD_Connection *connection, unsigned status, MHD_Response *response,
                 const char *contentType) {
  // MHD_NO makes libmicrohttpd close the connection without an answer.
  if (!response)
    return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  // Drops only this function's reference: a queued response holds its own until it is sent. It is
  // needed when queueing failed too, or the response would leak.
  MHD_destroy_response(response);
  return queued;
}

MHD_Result queueText(MHD_Connection *connection, unsigned status, const std::string &text,
                     const char *contentType) {
  // The bytes are copied because the text may be a temporary, as queueJson's is, gone before the
  // reply is sent.
  return queue(connection, status,
               MHD_create_response_from_buffer(text.size(), const_cast<char *>(text.data()),
                                               MHD_RESPMEM_MUST_COPY),
               contentType);
}

MHD_Result queueJson(MHD_Connection *connection, unsigned status, const nlohmann::json &body) {
  return queueText(connection, status, body.dump(), "application/json");
}

MHD_Result refuse(MHD_Connection *connection, unsigned status, const std::string &why) {
  return queueJson(connection, status, nlohmann::json{{"error", why}});
}

MHD_Result answerFile(MHD_Connection *connection, const std::string &url) {
  // The page's own folder as the root, and what it shares with the report pages beside it.
  std::string folder = BM_WEB_STAGE "/live/", name = url.substr(1);
  // "/shared/a.js" loses its first 8 characters and leaves "a.js"; any other folder in the URL
  // stays in the name, slash included, and plainName turns it down.
  if (url == "/")
    name = "index.html";
  else if (url.rfind("/shared/", 0) == 0)
    folder = BM_WEB_STAGE "/shared/", name = url.substr(8);
  if (!plainName(name))
    return refuse(connection, 404, "no such file");
  const int file = ::open((folder + name).c_str(), O_RDONLY | O_CLOEXEC);
  struct stat facts {};
  // The facts are taken from the open descriptor, so the size given to the response is that of the
  // file being sent. A directory can be opened for reading too, hence the check for a regular
  // file.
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

void logServerError(void *, const char *format, va_list arguments) {
  char line[1024];
  std::vsnprintf(line, sizeof line, format, arguments);
  // The library hands over only text, so a closed page is told by its wording.
  for (const char *gone : {"The socket is no longer available", "Broken pipe",
                           "Connection reset by peer", "closed by remote", "forcibly closed"})
    if (std::strstr(line, gone))
      return;
  std::fprintf(stderr, "bmsim serve: %s", line);
}

std::optional<std::string> foreignRequest(MHD_Connection *connection, int portNumber) {
  const std::string port = std::to_string(portNumber);
  const std::string host = header(connection, MHD_HTTP_HEADER_HOST);
  if (host != "127.0.0.1:" + port && host != "localhost:" + port)
    return "refused: Host \"" + host + "\" is not this page's";
  // Asked with hasHeader because header gives an empty text for a missing Origin too; one sent
  // empty is compared, and refused.
  if (hasHeader(connection, MHD_HTTP_HEADER_ORIGIN)) {
    const std::string origin = header(connection, MHD_HTTP_HEADER_ORIGIN);
    if (origin != "http://127.0.0.1:" + port && origin != "http://localhost:" + port)
      return "refused: Origin \"" + origin + "\" is not this page's";
  }
  return std::nullopt;
}

} // namespace bm::sim
