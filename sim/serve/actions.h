// bmsim serve's actions: what the page asks the device to do. Each is one line of the scenario
// language, checked as a scenario's line is, or a skip of the device's clock; they are played on
// the device's thread in the order they came.
#pragma once

#include "runner.h"
#include "scenario.h"

#include "objc/threads.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace bm::sim {

class Actions {
public:
  // For a device booted with device, on the device's thread; while a scenario file is playing,
  // no action is taken.
  Actions(InstalledApps apps, DeviceOptions device, bool filePlaying)
      : apps_(std::move(apps)), device_(std::move(device)), filePlaying_(filePlaying) {}

  // The most actions waiting for the device at once; past it, an action gets a 503.
  static constexpr size_t kMaxWaiting = 64;

  struct Answer {
    int status;          // as HTTP's
    nlohmann::json body; // {"played": LINE[, "shortfall": WHAT]}, or {"error": WHY}
  };
  static Answer refused(int status, const std::string &why) { return {status, {{"error", why}}}; }
  // The body of one of the page's POSTs, which must be a JSON object sent as application/json:
  // the object, or the refusal that says why it is not one.
  static std::variant<nlohmann::json, Answer> jsonObject(const std::string &contentType,
                                                         const std::string &text);

  // Called exactly once with an action's answer: on the device's thread once it was played, or
  // on endWaiting's.
  using Answered = std::function<void(Answer)>;
  // A server thread: the body of POST /api/action, {"action": VERB, "arguments": [TEXT...]},
  // and its Content-Type. Answers a refusal at once; else the action waits its turn, nothing is
  // answered here and answered is told once it is over. Never waits for the device.
  std::optional<Answer> submit(const std::string &contentType, const std::string &body,
                               Answered answered);
  // A server thread, as submit: the body of POST /api/clock, {"skip": "next"} or {"skip":
  // SECONDS}. Played, it skips the device's clock ahead while nothing of the device runs: to the
  // next event the device tells (log lines and an app's ticks aside), looking at most kMaxNext
  // seconds ahead, or by that many seconds, up to kMaxSkip; answered once the device's time has
  // got there, {"skipped": "next" | SECONDS, "seconds": the device's time then[, "event": the
  // event it came to | "shortfall": WHY]}. Only a paced clock can skip: with another the skip is
  // refused. Meanwhile the device runs as fast as its clock can take it: an hour takes seconds.
  std::optional<Answer> skip(const std::string &contentType, const std::string &body,
                             Answered answered);
  static constexpr double kMaxSkip = 60 * 60;
  static constexpr double kMaxNext = 60 * 60;

  // The device's thread: the scenario file has ended; actions are taken from now on.
  void filePlayed();
  // Told of each action played, from device seconds began to ended.
  using Played = std::function<void(const Command &command, double began, double ended)>;
  // The device's thread: plays the actions as they come until SIGINT or SIGTERM, telling played
  // of each. Throws when the device fails, after answering the action that found it failing.
  void play(Runner &runner, const Played &played);
  // Every action still waiting is answered that the device has ended.
  void endWaiting();

private:
  // Skipping the clock ahead: to the next event, or by seconds.
  struct Skip {
    bool next;
    double seconds;
  };
  struct Action {
    Command command;
    std::string line; // as played
    Answered answered;
    std::optional<Skip> skip; // a skip, instead of a line
  };

  // A server thread: the action waits its turn, unless it is refused (why, then).
  std::optional<Answer> enqueue(Action action);
  // The device's thread: the clock skipped ahead as asked, once the device's time has got there.
  Answer playSkip(Runner &runner, const Skip &skip);

  const InstalledApps apps_;
  const DeviceOptions device_;
  objc::ThreadChecker deviceThread_; // what plays the actions
  std::mutex lock_;
  // Guarded by lock_.
  std::deque<Action> waiting_;
  bool filePlaying_;
};

} // namespace bm::sim
