// bmsim serve's actions: what the page asks the device to do. Each is one line of the scenario
// language, checked as a scenario's line is, then played on the device's thread in the order
// the actions came.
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

  // Called exactly once with an action's answer: on the device's thread once it was played, or
  // on endWaiting's.
  using Answered = std::function<void(Answer)>;
  // A server thread: the body of POST /api/action, {"action": VERB, "arguments": [TEXT...]},
  // and its Content-Type. Answers a refusal at once; else the action waits its turn, nothing is
  // answered here and answered is told once it is over. Never waits for the device.
  std::optional<Answer> submit(const std::string &contentType, const std::string &body,
                               Answered answered);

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
  struct Action {
    Command command;
    std::string line; // as played
    Answered answered;
  };

  const InstalledApps apps_;
  const DeviceOptions device_;
  objc::ThreadChecker deviceThread_; // what plays the actions
  std::mutex lock_;
  // Guarded by lock_.
  std::deque<Action> waiting_;
  bool filePlaying_;
};

} // namespace bm::sim
