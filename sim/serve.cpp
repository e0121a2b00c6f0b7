/*
 * Runs a simulated device on the calling thread and shows it to a browser through an HTTP server
 * on 127.0.0.1. serve plays a scenario file when one is given, then takes the page's actions until
 * it is interrupted. Both sides meet in Shared, under one mutex: Feed and setStatus put in events,
 * preferences and status, which Page::stream sends on, and Page::act queues a checked command for
 * takeActions to play, with the outcome returned through a promise. The HTTP handlers do not touch
 * the Runner themselves, so the device is driven from one thread.
 */
#include "serve.h"

#include "runner.h"
#include "scenario.h"
#include "simulated_device.h"

#include "bm/device_folder.h"
#include "bm/foundation.h"
#include "objc/bridge.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

using namespace bm::objc;
using namespace bm::objc::literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace bm::sim {

namespace {

constexpr const char *kPreferencesPath =
    "/var/mobile/Library/Preferences/jp.kelvra.Brightmantle.plist";
constexpr const char *kBundlePath = "/Library/PreferenceBundles/BrightmantleSettings.bundle";
// The specifier files of the settings bundle that the page draws.
constexpr const char *kPanes[] = {"Brightmantle", "Egg", "URLCopyFeature", "Others"};
// The verbs of the scenario language that the page may play: a person's actions.
constexpr const char *kActions[] = {"lock", "unlock",   "home",    "launch", "kill",
                                    "copy", "copy-url", "restart", "reboot", "settings"};
// A body larger than this is no action.
constexpr size_t kMaxBody = 16 * 1024;

// A property list as JSON: dictionaries, arrays, strings, numbers and booleans.
json toJson(id value) {
  if (isKindOf(value, "NSDictionary"_cls)) {
    json object = json::object();
    id keys = send<id>(value, "allKeys"_sel);
    const NSUInteger count = send<NSUInteger>(keys, "count"_sel);
    for (NSUInteger i = 0; i < count; ++i) {
      id key = send<id>(keys, "objectAtIndex:"_sel, i);
      if (isKindOf(key, "NSString"_cls))
        object[utf8(key)] = toJson(send<id>(value, "objectForKey:"_sel, key));
    }
    return object;
  }
  if (isKindOf(value, "NSArray"_cls)) {
    json array = json::array();
    const NSUInteger count = send<NSUInteger>(value, "count"_sel);
    for (NSUInteger i = 0; i < count; ++i)
      array.push_back(toJson(send<id>(value, "objectAtIndex:"_sel, i)));
    return array;
  }
  if (isKindOf(value, "NSString"_cls))
    return utf8(value);
  if (isKindOf(value, "NSNumber"_cls)) {
    // The number's type code picks the JSON type: c, B and C become true or false, f and d a
    // double, and the rest an integer. A boolean NSNumber reports c or B depending on the
    // platform, so a number stored as a char comes out as a boolean too.
    const char *type = send<const char *>(value, "objCType"_sel);
    const std::string kind = type ? type : "";
    if (kind == "c" || kind == "B" || kind == "C")
      return send<BOOL>(value, "boolValue"_sel) != NO;
    if (kind == "f" || kind == "d")
      return send<double>(value, "doubleValue"_sel);
    return send<long long>(value, "longLongValue"_sel);
  }
  return nullptr;
}

json eventJson(const platform::TimelineEvent &event, size_t index) {
  json fields = json::object();
  for (const auto &[key, value] : event.fields)
    fields[key] = value;
  return {{"index", index},
          {"seconds", event.seconds},
          {"process", event.process},
          {"name", event.name},
          {"fields", fields}};
}

// A word of a scenario line: quoted when it holds what would split it or start a comment.
std::string word(const std::string &text) {
  // Does not deal with quotes inside the text, so act turns those away before it calls this. An
  // empty text becomes a pair of quotes, since without them the argument would vanish from the
  // line. A text such as 12 stays bare, and checkValue then reads it as a number.
  if (!text.empty() && text.find_first_of(" \t#") == std::string::npos)
    return text;
  return "\"" + text + "\"";
}

// What the page may be told, shared between the device's thread and the server's.
struct Shared {
  // Guards the fields below while the server runs. An action taken off the queue is outside it:
  // the handler learns the outcome through the promise instead.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> events; // the timeline's events as JSON, in order
  std::string preferences = "{}";
  uint64_t preferencesVersion = 0;
  std::string status = "{}";
  uint64_t statusVersion = 0;
  double lastSeconds = 0; // the device time of the last event, read at lastRead
  Clock::time_point lastRead = Clock::now();
  bool stopping = false;

  // Actions the page asked for, played on the device's thread.
  struct Action {
    Command command;
    std::promise<std::string> done; // empty when it was played, else why not
    // Written before done is fulfilled and read after the future has given its value, which orders
    // the two threads without the lock.
    std::string shortfall;          // what the action could not do, when it was played
  };
  std::deque<std::shared_ptr<Action>> actions;
  bool playing = false; // a scenario file is playing: no actions meanwhile
  std::optional<DeviceOptions> device;

  double deviceNow() const {
    // Estimates the device's time between events by adding the real time since the last one: an
    // event at 12.5 s that was read 2 s ago gives 14.5. The caller holds the lock.
    return lastSeconds + std::chrono::duration<double>(Clock::now() - lastRead).count();
  }
};

class Page {
public:
  Page(Shared &shared, json device, InstalledApps apps)
      : shared_(shared), device_(std::move(device)), apps_(std::move(apps)) {}

  // Binds to 127.0.0.1; the port it got, or -1.
  int bind(int port) {
    server_.set_payload_max_length(kMaxBody);
    // Runs before the mount point and the routes, so a request that ownPage refuses reaches
    // neither the files nor the API.
    server_.set_pre_routing_handler(
        [this](const httplib::Request &request, httplib::Response &response) {
          return ownPage(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                            : httplib::Server::HandlerResponse::Handled;
        });
    server_.set_mount_point("/", BM_WEB_STAGE);
    server_.Get("/api/device", [this](const httplib::Request &, httplib::Response &response) {
      response.set_content(device_.dump(), "application/json");
    });
    server_.Get("/api/events", [this](const httplib::Request &request,
                                      httplib::Response &response) { stream(request, response); });
    server_.Post("/api/action", [this](const httplib::Request &request,
                                       httplib::Response &response) { act(request, response); });
    server_.Get("/api/action", [](const httplib::Request &, httplib::Response &response) {
      refuse(response, 405, "an action is POSTed, with a JSON body");
    });
    // port_ has to be set before start, because ownPage compares the headers with it; for port 0
    // it is the port the system chose.
    port_ = port == 0 ? server_.bind_to_any_port("127.0.0.1")
                      : (server_.bind_to_port("127.0.0.1", port) ? port : -1);
    return port_;
  }

  void start() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  void stop() {
    {
      // A stream stays open as long as the browser listens, so it has to be told to end. The flag
      // is set under the lock so that a stream between its test and its wait cannot miss the
      // notification.
      std::lock_guard<std::mutex> guard(shared_.lock);
      shared_.stopping = true;
    }
    shared_.changed.notify_all();
    server_.stop();
    if (thread_.joinable())
      thread_.join();
  }

private:
  static void refuse(httplib::Response &response, int status, const std::string &why) {
    response.status = status;
    response.set_content(json{{"error", why}}.dump(), "application/json");
  }

  // Only the page itself may ask: its own Host, and its own Origin when one is sent. Another
  // site's page in the same browser (or a name that points at this machine) is refused.
  bool ownPage(const httplib::Request &request, httplib::Response &response) {
    const std::string port = std::to_string(port_);
    const std::string host = request.get_header_value("Host");
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
      refuse(response, 403, "refused: Host \"" + host + "\" is not this page's");
      return false;
    }
    // A missing Origin is let through, as browsers leave it out of ordinary same-origin GETs; the
    // Host has been tested by then.
    if (request.has_header("Origin")) {
      const std::string origin = request.get_header_value("Origin");
      if (origin != "http://127.0.0.1:" + port && origin != "http://localhost:" + port) {
        refuse(response, 403, "refused: Origin \"" + origin + "\" is not this page's");
        return false;
      }
    }
    return true;
  }

  // Server-sent events: the timeline from the start (or after Last-Event-ID), then live; the
  // preferences file and the run's status whenever they change; the device's clock meanwhile.
  void stream(const httplib::Request &request, httplib::Response &response) {
    size_t next = 0;
    if (request.has_header("Last-Event-ID"))
      next = std::strtoull(request.get_header_value("Last-Event-ID").c_str(), nullptr, 10) + 1;
    response.set_header("Cache-Control", "no-cache");
    // The content provider is called after this function has returned, so its position lives in
    // shared pointers. The versions start at the largest value, which differs from the 0 the
    // counters start at, so the first pass sends the preferences and the status at once.
    auto seen = std::make_shared<std::pair<uint64_t, uint64_t>>(~0ull, ~0ull);
    auto from = std::make_shared<size_t>(next);
    response.set_chunked_content_provider(
        "text/event-stream", [this, seen, from](size_t, httplib::DataSink &sink) {
          std::string out;
          {
            std::unique_lock<std::mutex> guard(shared_.lock);
            // Wakes for news or after one second, and a clock event goes out either way. Those
            // regular writes also bring a closed connection to light.
            shared_.changed.wait_for(guard, std::chrono::seconds(1), [&] {
              return shared_.stopping || shared_.events.size() > *from ||
                     shared_.preferencesVersion != seen->first ||
                     shared_.statusVersion != seen->second;
            });
            if (shared_.stopping)
              return false;
            for (; *from < shared_.events.size(); ++*from)
              out += "id: " + std::to_string(*from) + "\ndata: " + shared_.events[*from] + "\n\n";
            if (shared_.preferencesVersion != seen->first)
              out += "event: preferences\ndata: " + shared_.preferences + "\n\n";
            if (shared_.statusVersion != seen->second)
              out += "event: status\ndata: " + shared_.status + "\n\n";
            seen->first = shared_.preferencesVersion;
            seen->second = shared_.statusVersion;
            out += "event: clock\ndata: " + json{{"seconds", shared_.deviceNow()}}.dump() + "\n\n";
          }
          // Written after the lock is released, so that a slow browser does not hold up the
          // device's thread. A failed write returns false, which ends the stream.
          return sink.write(out.data(), out.size());
        });
  }

  // POST /api/action {"action": VERB, "arguments": [TEXT...]}: one line of the scenario
  // language, checked as a scenario's line is, then played on the device's thread.
  void act(const httplib::Request &request, httplib::Response &response) {
    if (request.get_header_value("Content-Type").rfind("application/json", 0) != 0)
      return refuse(response, 400, "an action is a JSON body (Content-Type: application/json)");
    // With false as the third argument, bad JSON comes back as a discarded value instead of an
    // exception. The types are tested before the conversions below because the library throws on a
    // wrong one.
    json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
      return refuse(response, 400, "the body is not a JSON object");
    if (!body.contains("action") || !body["action"].is_string())
      return refuse(response, 400, "\"action\" is missing or not a text");
    const std::string verb = body["action"];
    if (std::find(std::begin(kActions), std::end(kActions), verb) == std::end(kActions))
      return refuse(response, 400, "\"" + verb + "\" is not an action the page can take");
    std::string line = verb;
    if (body.contains("arguments")) {
      if (!body["arguments"].is_array())
        return refuse(response, 400, "\"arguments\" is not a list");
      for (const json &argument : body["arguments"]) {
        if (!argument.is_string())
          return refuse(response, 400, "every argument is a text");
        const std::string text = argument;
        if (text.find_first_of("\"\r\n") != std::string::npos)
          return refuse(response, 400, "an argument cannot hold a double quote or a line break");
        line += " " + word(text);
      }
    }
    // Shared with the queue, so the action stays alive when this handler gives up before the
    // device's thread is done with it.
    auto action = std::make_shared<Shared::Action>();
    {
      // One lock spans the test of playing, the check of the line and the push. It has to be
      // released before the wait below, since takeActions needs it to take the action.
      std::lock_guard<std::mutex> guard(shared_.lock);
      if (shared_.playing)
        return refuse(response, 409,
                      "the scenario file is still playing; the page's actions "
                      "are taken once it has ended");
      try {
        std::optional<Command> command =
            parseLine(line, 1, apps_, shared_.device.value_or(DeviceOptions{}));
        if (!command)
          return refuse(response, 400, "an empty action");
        action->command = *command;
      } catch (const ScenarioError &error) {
        // The line number means nothing to the page: only why.
        const std::string why = error.what();
        return refuse(response, 400, why.substr(why.find(": ") + 2));
      }
      shared_.actions.push_back(action);
    }
    std::future<std::string> done = action->done.get_future();
    // A reboot or restart waits for the system's processes, at most 20 s each.
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      return refuse(response, 504, "the device did not finish the action within 60 s");
    const std::string failure = done.get();
    if (!failure.empty())
      return refuse(response, 500, failure);
    json answer{{"played", line}};
    if (!action->shortfall.empty())
      answer["shortfall"] = action->shortfall;
    response.set_content(answer.dump(), "application/json");
  }

  Shared &shared_;
  json device_;
  InstalledApps apps_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// What the page needs to know before the device boots: its options, its applications and the
// settings bundle's specifier files.
json describe(const DeviceOptions &options, const std::string &file) {
  AutoreleasePool pool;
  json apps = json::array();
  for (const platform::InstalledApplication &app :
       platform::installedApplications(BM_DEVICE_STAGE "/Applications"))
    apps.push_back({{"id", app.bundleIdentifier}, {"name", app.displayName}});
  json panes = json::object();
  for (const char *name : kPanes)
    panes[name] = toJson(platform::readPropertyList(std::string(BM_DEVICE_STAGE) + kBundlePath +
                                                    "/" + name + ".plist"));
  return {{"ios", options.ios},
          {"cf", options.coreFoundation},
          {"backgroundTime", options.backgroundTime},
          {"tweak", options.tweak},
          {"apps", apps},
          {"panes", panes},
          {"file", file}};
}

// Watches the device for the page: its events, and its preferences file when it changed.
class Feed {
public:
  explicit Feed(Shared &shared) : shared_(shared) {}

  void operator()(const std::vector<platform::TimelineEvent> &fresh) {
    // Read before the lock is taken, so that the handlers do not wait for the disk.
    const std::string preferences = readPreferences();
    {
      std::lock_guard<std::mutex> guard(shared_.lock);
      for (const platform::TimelineEvent &event : fresh) {
        // The index is the size before the push, which is also the id that stream gives the event.
        shared_.events.push_back(eventJson(event, shared_.events.size()).dump());
        shared_.lastSeconds = event.seconds;
        shared_.lastRead = Clock::now();
      }
      // An empty text means that the file is unchanged. Comparing with the text last shown also
      // keeps a rewrite with the same content from raising the version.
      if (!preferences.empty() && preferences != shared_.preferences) {
        shared_.preferences = preferences;
        ++shared_.preferencesVersion;
      }
    }
    shared_.changed.notify_all();
  }

private:
  // The file as JSON when it changed since the last look, else empty.
  std::string readPreferences() {
    const std::string path = platform::devicePath(kPreferencesPath);
    std::error_code error;
    const auto stamp = fs::last_write_time(path, error);
    const auto size = error ? 0 : fs::file_size(path, error);
    // Skips reading the property list when time and size both match the last look. size_ starts at
    // the largest value, so the first look does not match an existing file.
    if (!error && stamp == stamp_ && size == size_)
      return {};
    stamp_ = error ? fs::file_time_type{} : stamp;
    size_ = error ? 0 : size;
    AutoreleasePool pool;
    json values = toJson(platform::readPropertyList(path));
    // A file that does not read as a dictionary is shown as "{}", which is not empty and so still
    // counts as a change when there were preferences before.
    return values.is_object() ? values.dump() : "{}";
  }

  Shared &shared_;
  fs::file_time_type stamp_{};
  uintmax_t size_ = ~uintmax_t{0};
};

void setStatus(Shared &shared, const json &status) {
  {
    std::lock_guard<std::mutex> guard(shared.lock);
    shared.status = status.dump();
    ++shared.statusVersion;
  }
  shared.changed.notify_all();
}

// Plays the page's actions until SIGINT or SIGTERM.
void takeActions(Shared &shared, Runner &runner) {
  while (!interrupted()) {
    std::shared_ptr<Shared::Action> action;
    {
      // Held to take one action off the queue, not while it plays: Feed locks the same mutex to
      // deliver the events that the action causes, and the handlers need it meanwhile.
      std::lock_guard<std::mutex> guard(shared.lock);
      if (!shared.actions.empty()) {
        action = shared.actions.front();
        shared.actions.pop_front();
      }
    }
    if (!action) {
      runner.idle(0.1);
      continue;
    }
    try {
      runner.playOne(action->command);
      action->shortfall = runner.shortfall();
      action->done.set_value("");
    } catch (const std::exception &error) {
      // The waiting handler gets its answer before the exception goes on to serve, where it ends
      // the run. Otherwise the request would not learn why the action failed.
      action->done.set_value(std::string("the device failed: ") + error.what());
      throw;
    }
  }
}

} // namespace

int serve(int port, const std::string &file, bool keep) {
  std::vector<Command> commands;
  const InstalledApps apps = stagedApps();
  if (!file.empty()) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
      std::fprintf(stderr, "bmsim: %s: cannot be read\n", file.c_str());
      return 2;
    }
    try {
      commands = parseScenario(text.str(), apps);
    } catch (const ScenarioError &error) {
      std::fprintf(stderr, "bmsim: %s: %s\n", file.c_str(), error.what());
      return 2;
    }
  }
  const std::optional<Command> boot = parseLine("device", 1, apps, {});
  if (commands.empty() || commands.front().verb != "device")
    commands.insert(commands.begin(), *boot);
  const DeviceOptions options = commands.front().device;

  Shared shared;
  // Set before the server's thread exists, hence without the lock. With a scenario file playing is
  // true from the start, so an action that arrives early is refused rather than queued.
  shared.device = options;
  shared.playing = !file.empty();
  Page page(shared, describe(options, file), apps);
  const int bound = page.bind(port);
  if (bound < 0) {
    std::fprintf(stderr,
                 "bmsim: port %d on 127.0.0.1 cannot be had (in use?); --port 0 picks "
                 "a free one\n",
                 port);
    return 2;
  }
  page.start();
  std::printf("bmsim serve: the device is at http://127.0.0.1:%d/ (Ctrl-C ends it)\n", bound);
  std::fflush(stdout);

  int status = 0;
  {
    Runner runner(Telling::Events, keep);
    // Set before the first command is played, so that the events of the boot reach the page too.
    runner.watch(Feed(shared));
    try {
      if (file.empty()) {
        runner.playOne(commands.front());
      } else {
        setStatus(shared, {{"file", file}, {"playing", true}});
        status = runner.play(commands);
        std::printf("%s: %s\n", file.c_str(), status == 0 ? "every expectation held" : "FAILED");
        setStatus(shared, {{"file", file}, {"playing", false}, {"held", status == 0}});
        // Taken after setStatus, which locks the same mutex itself; one thread cannot lock a
        // std::mutex twice. Once playing is false, act begins to queue actions.
        std::lock_guard<std::mutex> guard(shared.lock);
        shared.playing = false;
      }
      std::fflush(stdout);
      if (runner.booted())
        takeActions(shared, runner);
    } catch (const std::exception &error) {
      // An exception that follows an interrupt is taken as part of the ending, so status keeps the
      // value it had, such as the result of the scenario file.
      if (!interrupted()) {
        std::printf("bmsim serve: device error: %s\n", error.what());
        status = 1;
      }
    }
    page.stop();
    // Actions still waiting are not played.
    for (const auto &action : shared.actions)
      action->done.set_value("the device has ended");
  }
  std::printf("bmsim serve: the device has ended\n");
  return status;
}

} // namespace bm::sim
