#include "page_server.h"

#include <charconv>
#include <memory>
#include <optional>

using json = nlohmann::json;

namespace bm::sim {

namespace {

// A body larger than this is no action.
constexpr size_t kMaxBody = 16 * 1024;

void refuse(httplib::Response &response, int status, const std::string &why) {
  response.status = status;
  response.set_content(json{{"error", why}}.dump(), "application/json");
}

} // namespace

PageServer::PageServer(Feed &feed, Actions &actions, json device)
    : feed_(feed), actions_(actions), device_(device.dump()) {}

int PageServer::bind(int port) {
  server_.set_payload_max_length(kMaxBody);
  server_.set_pre_routing_handler(
      [this](const httplib::Request &request, httplib::Response &response) {
        return ownPage(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                          : httplib::Server::HandlerResponse::Handled;
      });
  // The page's own folder as the root, and what it shares with the report pages beside it.
  server_.set_mount_point("/", BM_WEB_STAGE "/live");
  server_.set_mount_point("/shared", BM_WEB_STAGE "/shared");
  server_.Get("/api/device", [this](const httplib::Request &, httplib::Response &response) {
    response.set_content(device_, "application/json");
  });
  server_.Get("/api/events", [this](const httplib::Request &request, httplib::Response &response) {
    stream(request, response);
  });
  server_.Post("/api/action", [this](const httplib::Request &request, httplib::Response &response) {
    const Actions::Answer answer =
        actions_.submit(request.get_header_value("Content-Type"), request.body);
    response.status = answer.status;
    response.set_content(answer.body.dump(), "application/json");
  });
  server_.Get("/api/action", [](const httplib::Request &, httplib::Response &response) {
    refuse(response, 405, "an action is POSTed, with a JSON body");
  });
  port_ = port == 0 ? server_.bind_to_any_port("127.0.0.1")
                    : (server_.bind_to_port("127.0.0.1", port) ? port : -1);
  return port_;
}

void PageServer::start() {
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

void PageServer::stop() {
  feed_.stop();
  server_.stop();
  if (thread_.joinable())
    thread_.join();
}

bool PageServer::ownPage(const httplib::Request &request, httplib::Response &response) const {
  const std::string port = std::to_string(port_);
  const std::string host = request.get_header_value("Host");
  if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
    refuse(response, 403, "refused: Host \"" + host + "\" is not this page's");
    return false;
  }
  if (request.has_header("Origin")) {
    const std::string origin = request.get_header_value("Origin");
    if (origin != "http://127.0.0.1:" + port && origin != "http://localhost:" + port) {
      refuse(response, 403, "refused: Origin \"" + origin + "\" is not this page's");
      return false;
    }
  }
  return true;
}

// The feed from the start, or after the event a reconnecting browser names in Last-Event-ID.
void PageServer::stream(const httplib::Request &request, httplib::Response &response) {
  std::optional<size_t> last;
  if (request.has_header("Last-Event-ID")) {
    const std::string text = request.get_header_value("Last-Event-ID");
    size_t index = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
      return refuse(response, 400, "Last-Event-ID \"" + text + "\" is not an event's index");
    last = index;
  }
  response.set_header("Cache-Control", "no-cache");
  auto place = std::make_shared<Feed::Stream>(feed_.stream(last));
  response.set_chunked_content_provider("text/event-stream",
                                        [place](size_t, httplib::DataSink &sink) {
                                          const std::optional<std::string> out = place->next();
                                          return out && sink.write(out->data(), out->size());
                                        });
}

} // namespace bm::sim
